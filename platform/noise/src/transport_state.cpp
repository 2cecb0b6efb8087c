#include "noise/transport_state.hpp"

namespace noise {

std::expected<Bytes, Error> TransportState::write_message(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxMessageLength - kTagLength) return std::unexpected(Error::TooLong);
  return send_.encrypt_with_ad({}, plaintext);
}

std::expected<Bytes, Error> TransportState::read_message(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessageLength) return std::unexpected(Error::TooLong);
  return receive_.decrypt_with_ad({}, message);
}

}  // namespace noise
