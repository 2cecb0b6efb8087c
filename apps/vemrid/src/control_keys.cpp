/*
 * Turns key metadata into the text the control channel shows. That text is an algorithm label, a
 * KeyRecord with fingerprint and printable comment, or an OpenSSH public key line of the form
 * type, base64 blob, comment.
 */
#include "sshkey/base64.hpp"
#include "text/text.hpp"
#include "vemri_crypto/fingerprint.hpp"
#include "vemrid/control.hpp"

namespace vemrid::control {

// Any algorithm that is not RSA is labelled ed25519. RSA carries its size, so 3072 bits gives
// "ssh-rsa 3072".
std::string algorithm_text(vemri_core::KeyAlgorithm algorithm) {
  if (algorithm.is_rsa()) return "ssh-rsa " + std::to_string(algorithm.bits);
  return "ssh-ed25519";
}

// Every state other than Active is shown as deleted.
vemri_ipc::KeyRecord record(const vemri_core::KeyMetadata& key) {
  return {
      .name = key.name,
      .algorithm = algorithm_text(key.algorithm),
      .fingerprint = vemri_crypto::fingerprint::fingerprint_of(key.public_key),
      .comment = text::printable(key.comment),
      .state = key.state == vemri_core::KeyState::Active ? "active" : "deleted",
  };
}

// For an ed25519 blob and the comment "laptop", the result is "ssh-ed25519 ", then the base64 of
// the blob, then " laptop". With an empty comment the line ends after the base64, with no trailing
// space.
std::string line_for(vemri_core::KeyAlgorithm algorithm, std::span<const std::uint8_t> blob,
                     std::string_view comment) {
  std::string line = algorithm.is_rsa() ? "ssh-rsa" : "ssh-ed25519";
  line += ' ';
  line += sshkey::base64::encode(blob, true);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

// Uses the key's stored comment, whereas generate's reply passes the key name as the comment.
std::string authorized_keys_line(const vemri_core::KeyMetadata& key) {
  return line_for(key.algorithm, key.public_key, key.comment);
}

}  // namespace vemrid::control
