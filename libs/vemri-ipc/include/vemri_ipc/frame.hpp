#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vemri_ipc/error.hpp"

// The length frame around every control record: a u32 big-endian length, then the text.
namespace vemri_ipc {

// The largest text a frame carries; bounds what one connection can make a reader allocate.
inline constexpr std::size_t max_message_size = 1'048'576;

inline constexpr ControlError message_too_large{"control message too large"};
inline constexpr ControlError channel_closed{"control channel closed"};
inline constexpr ControlError message_truncated{"control message truncated"};
inline constexpr ControlError message_not_utf8{"control message is not UTF-8"};

std::uint32_t decode_length(std::span<const std::uint8_t, 4> header);

// The 4-byte length followed by the payload; a payload over the limit is refused.
ControlResult<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> payload);

// The same without the limit: the client frames its request this way and leaves refusing an
// oversized one to the daemon.
std::vector<std::uint8_t> frame_unchecked(std::span<const std::uint8_t> payload);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vemri_ipc
