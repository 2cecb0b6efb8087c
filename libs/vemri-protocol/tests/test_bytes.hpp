/*
 * Msg wraps an sshkey wire Writer with chainable calls that append fixed-width integers, raw
 * octets or length-prefixed strings. It converts implicitly to Bytes, so a chain can stand
 * wherever a message is expected.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "sshkey/wire.hpp"
#include "vemri_core/metadata.hpp"

// Builds test messages field by field.
namespace vemri_protocol::testing {

class Msg {
 public:
  Msg& u8(std::uint8_t v) { return w_.u8(v), *this; }
  Msg& u16(std::uint16_t v) { return w_.u16(v), *this; }
  Msg& u32(std::uint32_t v) { return w_.u32(v), *this; }
  Msg& u64(std::uint64_t v) { return w_.u64(v), *this; }
  // Lets tests write literal octets such as raw({0, 0}) without building a buffer first.
  Msg& raw(std::initializer_list<std::uint8_t> octets) {
    return w_.raw(sshkey::wire::ByteSpan(octets.begin(), octets.size())), *this;
  }
  Msg& raw(sshkey::wire::ByteSpan octets) { return w_.raw(octets), *this; }
  Msg& str(std::string_view s) { return (void)w_.string(s), *this; }
  Msg& str(sshkey::wire::ByteSpan b) { return (void)w_.string(b), *this; }

  vemri_core::Bytes bytes() const { return w_.bytes(); }
  operator vemri_core::Bytes() const { return w_.bytes(); }  // NOLINT(google-explicit-constructor)

 private:
  sshkey::wire::Writer w_;
};

inline vemri_core::Bytes to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace vemri_protocol::testing
