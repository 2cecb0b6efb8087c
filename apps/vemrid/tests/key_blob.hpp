#pragma once

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "sshkey/wire.hpp"
#include "vemri_core/metadata.hpp"

namespace vemrid::testing {

// A well-formed SSH Ed25519 public key blob of a random key.
inline vemri_core::Bytes ed25519_key_blob() {
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  sshkey::wire::Writer blob;
  if (!blob.string(std::string_view("ssh-ed25519")) || !blob.string(key)) {
    throw std::runtime_error("blob too long");
  }
  return blob.take();
}

}  // namespace vemrid::testing
