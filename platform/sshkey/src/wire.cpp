/*
 * Encodes and decodes the big-endian integers and u32-length-prefixed strings of the SSH wire
 * format. A Reader walks a byte span with a cursor, and each of its reads either consumes exactly
 * its bytes or returns none with the cursor where it was. Strings are also refused when their
 * length is kMaxStringLength or more. A Writer appends to its own byte vector and returns itself
 * from the fixed-size writers, so calls chain; only string can fail, when the length does not fit
 * a u32.
 */
#include "sshkey/wire.hpp"

#include <limits>

namespace sshkey::wire {

template <typename T>
std::optional<T> Reader::integer() {
  // A short buffer yields none before any byte is read, so a failed read never moves the cursor.
  if (remaining() < sizeof(T)) return std::nullopt;
  T v = 0;
  // Shifts each byte in from the right, most significant first: bytes 02 03 read as u16 give
  // 0x0203.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
  pos_ += sizeof(T);
  return v;
}

std::optional<std::uint8_t> Reader::u8() { return integer<std::uint8_t>(); }
std::optional<std::uint16_t> Reader::u16() { return integer<std::uint16_t>(); }
std::optional<std::uint32_t> Reader::u32() { return integer<std::uint32_t>(); }
std::optional<std::uint64_t> Reader::u64() { return integer<std::uint64_t>(); }

std::optional<ByteSpan> Reader::take(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<ByteSpan> Reader::string() {
  const auto start = pos_;
  const auto len = u32();
  // Refuses a missing length, a length of kMaxStringLength or more, and a length longer than what
  // is left. The cursor goes back before the length prefix, so a refused string consumes nothing.
  if (!len || *len >= kMaxStringLength || remaining() < *len) {
    pos_ = start;
    return std::nullopt;
  }
  return take(*len);
}

namespace {
template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
  // Emits the most significant byte first, mirroring Reader::integer; i counts down from sizeof(T)
  // - 1 to 0.
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Writer& Writer::u8(std::uint8_t v) { return out_.push_back(v), *this; }
Writer& Writer::u16(std::uint16_t v) { return put(out_, v), *this; }
Writer& Writer::u32(std::uint32_t v) { return put(out_, v), *this; }
Writer& Writer::u64(std::uint64_t v) { return put(out_, v), *this; }
Writer& Writer::raw(ByteSpan bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

bool Writer::string(ByteSpan bytes) {
  // A length above the u32 range cannot be prefixed; in that case nothing is written and false is
  // returned.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  u32(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes);
  return true;
}

bool Writer::string(std::string_view text) { return string(as_bytes(text)); }

}  // namespace sshkey::wire
