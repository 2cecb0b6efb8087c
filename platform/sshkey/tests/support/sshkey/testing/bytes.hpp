#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshkey/wire.hpp"

// Byte building for tests of the wire formats built on the SSH encoding.
namespace sshkey::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds a test message field by field with the wire Writer.
class Msg {
 public:
  Msg& u8(std::uint8_t v) { return w_.u8(v), *this; }
  Msg& u16(std::uint16_t v) { return w_.u16(v), *this; }
  Msg& u32(std::uint32_t v) { return w_.u32(v), *this; }
  Msg& u64(std::uint64_t v) { return w_.u64(v), *this; }
  Msg& raw(std::initializer_list<std::uint8_t> octets) {
    return w_.raw(wire::ByteSpan(octets.begin(), octets.size())), *this;
  }
  Msg& raw(wire::ByteSpan octets) { return w_.raw(octets), *this; }
  // Test strings always fit a u32 length.
  Msg& str(std::string_view s) { return (void)w_.string(s), *this; }
  Msg& str(wire::ByteSpan b) { return (void)w_.string(b), *this; }

  Bytes bytes() const { return w_.bytes(); }
  operator Bytes() const { return w_.bytes(); }  // NOLINT(google-explicit-constructor)

 private:
  wire::Writer w_;
};

inline Bytes to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The octets of a text of hexadecimal digit pairs; none when it is not one.
inline std::optional<Bytes> from_hex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// The octets of a hexadecimal constant of the test itself; a typo fails the test.
inline Bytes hex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) ADD_FAILURE() << "not a hex string: " << text;
  return bytes.value_or(Bytes{});
}

}  // namespace sshkey::testing
