#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vemri_crypto::fingerprint {

// The OpenSSH SHA-256 fingerprint of a public key blob: "SHA256:" and the unpadded base64 of
// the digest of the bytes as given (the blob is not parsed), 50 characters in all.
std::string fingerprint_of(std::span<const std::uint8_t> blob);

}  // namespace vemri_crypto::fingerprint
