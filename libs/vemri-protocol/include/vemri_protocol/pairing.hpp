#pragma once

#include <string>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

namespace vemri_protocol::pairing {

// What the pairing QR code tells the phone: the workstation's static public key, a one-time
// nonce and the workstation's name.
struct PairingPayload {
  vemri_core::Bytes static_key;  // the 32-octet X25519 public key
  vemri_core::Bytes nonce;       // 16 random octets
  std::string name;              // at most 64 octets of UTF-8

  // "VEMRI1:" followed by the binary form in unpadded base32.
  static vemri_core::Result<std::string> encode(const PairingPayload& payload);
};

}  // namespace vemri_protocol::pairing
