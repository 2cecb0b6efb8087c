/*
 * Seals outgoing messages under the send counter and opens incoming ones at any fresh nonce. A
 * nonce is recorded in received_ only once its message authenticates.
 */
#include "noise/transport_state.hpp"

namespace noise {

std::expected<Bytes, Error> TransportState::write_message(std::span<const std::uint8_t> plaintext) {
  // At most 65535 - 16 = 65519 bytes of plaintext, so the sealed message fits.
  if (plaintext.size() > kMaxMessageLength - kTagLength) return std::unexpected(Error::TooLong);
  return send_.encrypt_with_ad({}, plaintext);
}

std::expected<Bytes, Error> TransportState::read_message(std::span<const std::uint8_t> message) {
  return read_message_at(received_.next(), message);
}

std::expected<Bytes, Error> TransportState::read_message_at(std::uint64_t nonce,
                                                            std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessageLength) return std::unexpected(Error::TooLong);
  if (!received_.fresh(nonce)) return std::unexpected(Error::Replay);
  auto opened = receive_.decrypt_at(nonce, {}, message);
  // A forged message leaves its nonce free for the genuine one.
  if (opened) received_.take(nonce);
  return opened;
}

}  // namespace noise
