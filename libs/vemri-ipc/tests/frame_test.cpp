/*
 * Tests frame, which prefixes a payload with its length as four big-endian bytes and refuses
 * payloads over 1'048'576 bytes; frame_unchecked, which frames without that limit; and
 * decode_length, which reads the header back.
 */
#include "vemri_ipc/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vemri_ipc::frame;

TEST(Frame, PrefixesTheBigEndianLength) {
  const std::vector<std::uint8_t> payload{'k', 'e', 'y', 's'};
  EXPECT_EQ(frame(payload), (std::vector<std::uint8_t>{0, 0, 0, 4, 'k', 'e', 'y', 's'}));
  // An empty payload frames as a header of zero.
  EXPECT_EQ(frame({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Frame, AcceptsTheLimitAndRefusesOneMore) {
  const std::vector<std::uint8_t> largest(1'048'576, 'a');
  const auto framed = frame(largest);
  ASSERT_TRUE(framed);
  // 1'048'576 is 0x00100000, giving header bytes 00 10 00 00 and 1'048'580 bytes in all.
  EXPECT_EQ(framed->size(), 1'048'580u);
  EXPECT_EQ((std::vector<std::uint8_t>(framed->begin(), framed->begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x00}));
  const std::vector<std::uint8_t> over(1'048'577, 'a');
  EXPECT_EQ(frame(over).error().text(), "control message too large");
}

TEST(Frame, UncheckedFramingIgnoresTheLimit) {
  const std::vector<std::uint8_t> over(1'048'577, 'a');
  const auto framed = vemri_ipc::frame_unchecked(over);
  EXPECT_EQ(vemri_ipc::decode_length(std::span<const std::uint8_t, 4>(framed.data(), 4)),
            1'048'577u);
  EXPECT_EQ(framed.size(), 1'048'581u);
}

TEST(DecodeLength, ReadsBigEndian) {
  const std::uint8_t header[4] = {0x01, 0x02, 0x03, 0x04};
  // The first byte is the most significant.
  EXPECT_EQ(vemri_ipc::decode_length(header), 0x01020304u);
}

}  // namespace
