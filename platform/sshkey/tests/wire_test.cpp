/*
 * Tests Reader and Writer: big-endian integer reads, the exclusive 1 MiB string limit, refusals
 * that leave the position unchanged, and length-prefixed string output.
 */
#include "sshkey/wire.hpp"

#include <gtest/gtest.h>

namespace {

using sshkey::wire::Reader;
using sshkey::wire::Writer;
using Bytes = std::vector<std::uint8_t>;

// Writes a u32 length prefix claiming declared octets, followed by carried octets of 0xAB, so that
// the claim and the content can differ.
Bytes with_length(std::uint32_t declared, std::size_t carried) {
  Writer w;
  w.u32(declared);
  Bytes out = w.take();
  out.resize(out.size() + carried, 0xAB);
  return out;
}

TEST(WireReader, ReadsBigEndianIntegers) {
  const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
  Reader r(b);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  // u64 takes the eight octets left after u8 and u16 consumed three.
  EXPECT_EQ(r.u64(), 0x0405060708090A0Bull);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8().has_value());
}

TEST(WireReader, StringLimitIsExclusiveAtOneMebibyte) {
  {
    const auto b = with_length(1048575, 1048575);
    Reader r(b);
    auto s = r.string();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), 1048575u);
  }
  {
    const auto b = with_length(1048576, 1048576);
    Reader r(b);
    EXPECT_FALSE(r.string().has_value());
    EXPECT_EQ(r.position(), 0u);  // a refused read leaves the position alone
  }
}

TEST(WireReader, ShortStringsFailWithoutMoving) {
  // Covers no prefix at all, a prefix cut short at three octets, and a prefix claiming 5 octets
  // with only 4 behind it.
  for (const auto& b : {Bytes{}, Bytes{0, 0, 0}, with_length(5, 4)}) {
    Reader r(b);
    EXPECT_FALSE(r.string().has_value());
    EXPECT_EQ(r.position(), 0u);
  }
}

TEST(WireWriter, WritesLengthPrefixedStrings) {
  Writer w;
  ASSERT_TRUE(w.string(std::string_view("ab")));
  w.u8(7).u32(0x01020304);
  // The string's four-octet length 0 0 0 2 comes first, followed by the chained u8 and u32 writes
  // in call order.
  EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 2, 'a', 'b', 7, 1, 2, 3, 4}));
}

}  // namespace
