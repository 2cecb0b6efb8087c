#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "noise/cipher_state.hpp"
#include "noise/replay_window.hpp"
#include "noise/types.hpp"

namespace noise {

// The transport phase of a finished handshake: one CipherState per direction, each with its
// own counter; the receiving direction's is a ReplayWindow, so that a message may be read
// ahead of earlier ones and none twice. No rekeying; a counter is never reset.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // A plaintext whose sealed form would pass kMaxMessageLength: Error::TooLong.
  std::expected<Bytes, Error> write_message(std::span<const std::uint8_t> plaintext);
  // A message over kMaxMessageLength: Error::TooLong; one that does not authenticate:
  // Error::Decrypt, and the receive counter stays where it was.
  std::expected<Bytes, Error> read_message(std::span<const std::uint8_t> message);
  // The message the peer sealed under this nonce, which may be a later one than the counter's
  // (a message that overtook earlier ones). A nonce that is not fresh (see ReplayWindow:
  // taken before, behind the counter or too far ahead): Error::Replay, and nothing is
  // decrypted; otherwise as read_message. Only a message that authenticates takes its nonce.
  std::expected<Bytes, Error> read_message_at(std::uint64_t nonce,
                                              std::span<const std::uint8_t> message);

  // The receive counter: the lowest nonce whose message has not been read.
  std::uint64_t receive_nonce() const { return received_.next(); }
  // Whether a message sealed under this nonce could still be read.
  bool fresh(std::uint64_t nonce) const { return received_.fresh(nonce); }

 private:
  CipherState send_;
  // Opened at the nonces received_ allows; its own counter is not used.
  CipherState receive_;
  ReplayWindow received_;
};

}  // namespace noise
