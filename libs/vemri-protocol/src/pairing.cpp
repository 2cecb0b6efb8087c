/*
 * Builds the pairing text from a payload: it checks the key, nonce and name sizes, lays out a
 * version octet, the 32-octet key, the 16-octet nonce, a one-octet name length and the name, then
 * base32-encodes that after a fixed prefix.
 */
#include "vemri_protocol/pairing.hpp"

#include <cstdint>

#include "base32.hpp"
#include "sshkey/wire.hpp"

namespace vemri_protocol::pairing {

using vemri_core::Error;
using vemri_core::fail;

namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kStaticKeySize = 32;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kMaxNameSize = 64;

}  // namespace

vemri_core::Result<std::string> PairingPayload::encode(const PairingPayload& payload) {
  if (payload.static_key.size() != kStaticKeySize) {
    return fail(Error::protocol("workstation static key must be 32 bytes"));
  }
  if (payload.nonce.size() != kNonceSize) {
    return fail(Error::protocol("pairing nonce must be 16 bytes"));
  }
  // Capping the name at 64 octets also keeps its length within the single octet it is written in
  // below.
  if (payload.name.size() > kMaxNameSize) {
    return fail(Error::protocol("workstation name is too long"));
  }
  sshkey::wire::Writer w;
  w.u8(kVersion)
      .raw(payload.static_key)
      .raw(payload.nonce)
      .u8(static_cast<std::uint8_t>(payload.name.size()))
      .raw(sshkey::wire::as_bytes(payload.name));
  return "VEMRI1:" + base32::encode(w.bytes());
}

}  // namespace vemri_protocol::pairing
