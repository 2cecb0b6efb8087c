#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/session.hpp"

// The workstation's side of the pairing handshake: the XX handshake as initiator with no
// expected phone key; it learns the phone's static key and derives the code the user compares.
namespace vemri_crypto::pairing_flow {

struct PairingOutcome {
  session::PublicKey peer_static_key;
  std::string code;  // exactly six decimal digits
};

class WorkstationPairing {
 public:
  static vemri_core::Result<WorkstationPairing> start(const session::StaticIdentity& identity);

  vemri_core::Result<vemri_core::Bytes> write_message();
  // A failed read keeps the handshake; the caller abandons the pairing.
  vemri_core::Status read_message(std::span<const std::uint8_t> message);
  // The handshake is still held and every message of the pattern has been written or read.
  bool is_finished() const;
  // Ends the pairing for good, successful or not.
  vemri_core::Result<PairingOutcome> finish();

 private:
  explicit WorkstationPairing(session::Handshake handshake) : handshake_(std::move(handshake)) {}

  std::optional<session::Handshake> handshake_;
};

}  // namespace vemri_crypto::pairing_flow
