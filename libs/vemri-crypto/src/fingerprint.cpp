#include "vemri_crypto/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "sshkey/base64.hpp"

namespace vemri_crypto::fingerprint {

std::string fingerprint_of(std::span<const std::uint8_t> blob) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // SHA-256 with the built-in provider fails only when libcrypto cannot allocate; a made-up
  // fingerprint shown to the user would be worse than stopping.
  if (EVP_Digest(blob.data(), blob.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    std::abort();
  }
  return "SHA256:" + sshkey::base64::encode(digest, false);
}

}  // namespace vemri_crypto::fingerprint
