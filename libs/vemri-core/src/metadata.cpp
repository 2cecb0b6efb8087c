/*
 * Maps key states and signature algorithms to their text names.
 */
#include "vemri_core/metadata.hpp"

namespace vemri_core {

std::string_view debug_name(KeyState state) {
  // Any state other than Active reads as Deleted.
  return state == KeyState::Active ? "Active" : "Deleted";
}

std::string_view ssh_name(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::SshRsa: return "ssh-rsa";
    case SignatureAlgorithm::RsaSha2_256: return "rsa-sha2-256";
    case SignatureAlgorithm::RsaSha2_512: return "rsa-sha2-512";
    case SignatureAlgorithm::SshEd25519: return "ssh-ed25519";
  }
  // Reached only for a value outside the enumerators, which gets an empty name.
  return "";
}

}  // namespace vemri_core
