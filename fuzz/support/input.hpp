#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Splits a fuzzer's input into the pieces a harness feeds one at a time. Past the end every
// read gives zero or nothing, so any input is a valid script.
namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return data_.empty(); }

  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const std::uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }

  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }

  // A piece of at most 65535 octets: a big-endian u16 length, then as many octets as remain
  // of it.
  Bytes chunk() {
    const std::size_t length = std::min<std::size_t>(u16(), data_.size());
    Bytes out(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(length));
    data_ = data_.subspan(length);
    return out;
  }

  // Changes one octet of a message, at a position and by a mask the input gives; an empty
  // message gains one octet.
  void alter(Bytes& message) {
    if (message.empty()) return message.push_back(byte());
    const std::uint16_t at = u16();
    const std::uint8_t change = byte();
    message[at % message.size()] ^= change == 0 ? 1 : change;
  }

  Bytes rest() {
    Bytes out(data_.begin(), data_.end());
    data_ = {};
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace fuzz
