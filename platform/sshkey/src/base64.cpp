/*
 * Encodes bytes as standard base64, three input bytes to four characters, with optional trailing
 * padding.
 */
#include "sshkey/base64.hpp"

#include <string_view>

namespace sshkey::base64 {

std::string encode(std::span<const std::uint8_t> bytes, bool pad) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each full group packs into 24 bits, read out as four 6-bit alphabet indices from the top
    // bits down.
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  const std::size_t tail = bytes.size() - i;
  if (tail == 0) return out;
  // For one leftover byte 0x4D, v = 0x4D0000 emits T and Q, then two "=" when padded; two leftover
  // bytes emit three characters and one "=".
  const std::uint32_t v = (bytes[i] << 16) | (tail == 2 ? bytes[i + 1] << 8 : 0);
  out.push_back(kAlphabet[(v >> 18) & 0x3F]);
  out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  if (tail == 2) out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  if (pad) out.append(3 - tail, '=');
  return out;
}

}  // namespace sshkey::base64
