#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "noise/cipher_state.hpp"
#include "noise/types.hpp"

namespace noise {

// The transport phase of a finished handshake: one CipherState per direction, each with its
// own counter. No rekeying; a counter is never reset.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // A plaintext whose sealed form would pass kMaxMessageLength: Error::TooLong.
  std::expected<Bytes, Error> write_message(std::span<const std::uint8_t> plaintext);
  // A message over kMaxMessageLength: Error::TooLong; one that does not authenticate:
  // Error::Decrypt, and the receive counter stays where it was.
  std::expected<Bytes, Error> read_message(std::span<const std::uint8_t> message);

  std::uint64_t receive_nonce() const { return receive_.nonce(); }

 private:
  CipherState send_;
  CipherState receive_;
};

}  // namespace noise
