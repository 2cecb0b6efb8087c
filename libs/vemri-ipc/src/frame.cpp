/*
 * Builds and reads the 4-byte big-endian length header of control frames. Example: a 300-byte
 * payload gets the header bytes 00 00 01 2C, and decode_length turns those back into 300.
 */
#include "vemri_ipc/frame.hpp"

#include <algorithm>

namespace vemri_ipc {

std::uint32_t decode_length(std::span<const std::uint8_t, 4> header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

ControlResult<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> payload) {
  // A payload of exactly max_message_size bytes is still accepted; one byte more is refused.
  if (payload.size() > max_message_size) return std::unexpected(message_too_large);
  return frame_unchecked(payload);
}

std::vector<std::uint8_t> frame_unchecked(std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out(4 + payload.size());
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  // The payload is copied after the header, so the frame is one contiguous buffer, ready for a
  // single write loop.
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

}  // namespace vemri_ipc
