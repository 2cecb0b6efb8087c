#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vemri_core/fingerprint.hpp"
#include "vemri_core/ids.hpp"

namespace vemri_core {

using Bytes = std::vector<std::uint8_t>;

enum class KeyState { Active, Deleted };

// "Active" or "Deleted".
std::string_view debug_name(KeyState state);

// RSA with its size in bits, or Ed25519. Travels as code 1 (RSA) or 2 (Ed25519) and a bit size.
struct KeyAlgorithm {
  enum class Kind { Rsa, Ed25519 };
  Kind kind = Kind::Ed25519;
  std::uint32_t bits = 0;  // kept for RSA only

  static KeyAlgorithm rsa(std::uint32_t bits) { return {Kind::Rsa, bits}; }
  static KeyAlgorithm ed25519() { return {Kind::Ed25519, 0}; }
  bool is_rsa() const { return kind == Kind::Rsa; }
  friend bool operator==(const KeyAlgorithm&, const KeyAlgorithm&) = default;
};

// The SSH signature algorithm of one signing request, in wire order (the phone receives the
// position plus one).
enum class SignatureAlgorithm : std::uint8_t { SshRsa, RsaSha2_256, RsaSha2_512, SshEd25519 };

// "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512" or "ssh-ed25519".
std::string_view ssh_name(SignatureAlgorithm algorithm);

// One key that the phone offers.
struct KeyMetadata {
  KeyId key_id;
  std::string name;
  Fingerprint fingerprint;
  std::string comment;
  Bytes public_key;
  KeyAlgorithm algorithm;
  KeyState state = KeyState::Active;
  friend bool operator==(const KeyMetadata&, const KeyMetadata&) = default;
};

}  // namespace vemri_core
