#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The SSH wire encoding (RFC 4251 section 5): big-endian integers and length-prefixed strings.
// One reader serves every length-prefixed format of the system, so all share the same limit.
namespace sshkey::wire {

// A declared string length of this many octets or more is refused like a string cut short,
// so that a forged length can never make a reader wait for or reserve a megabyte.
inline constexpr std::uint32_t kMaxStringLength = 1048576;

using ByteSpan = std::span<const std::uint8_t>;

// Reads fields from the front of borrowed bytes. Every read either takes the whole field or
// fails with none and leaves the position unchanged.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // A u32 length followed by that many octets; a length of kMaxStringLength or more fails.
  std::optional<ByteSpan> string();
  // Exactly n octets.
  std::optional<ByteSpan> take(std::size_t n);

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }
  std::size_t position() const { return pos_; }

 private:
  template <typename T>
  std::optional<T> integer();

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Builds wire-encoded bytes in memory.
class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& raw(ByteSpan bytes);
  // A u32 length then the octets; false (and nothing written) when the length does not fit a u32.
  [[nodiscard]] bool string(ByteSpan bytes);
  [[nodiscard]] bool string(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace sshkey::wire
