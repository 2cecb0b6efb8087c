/*
 * Checks how request ids display, and that the allocator counts up from its start and never hands
 * out the largest 64-bit value.
 */
#include "vemri_core/ids.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vemri_core/testing/expect.hpp"

namespace {

using vemri_core::Error;
using vemri_core::RequestId;
using vemri_core::RequestIdAllocator;
using vemri_core::testing::expect_error;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RequestIdDisplay, IsReqAndTheDecimalNumber) {
  EXPECT_EQ(RequestId{0}.display(), "req:0");
  // The maximum prints in full, all 20 digits.
  EXPECT_EQ(RequestId{kMax}.display(), "req:18446744073709551615");
}

TEST(RequestIdAllocator, HandsOutIncreasingIds) {
  RequestIdAllocator ids(3);
  EXPECT_EQ(*ids.allocate(), 3u);
  EXPECT_EQ(*ids.allocate(), 4u);
  EXPECT_EQ(ids.next(), 5u);
}

TEST(RequestIdAllocator, NeverHandsOutTheLargestValue) {
  // Starting one below the maximum, kMax - 1 is handed out; after that next() is kMax and each
  // call fails while next() stays there.
  RequestIdAllocator ids(kMax - 1);
  EXPECT_EQ(*ids.allocate(), kMax - 1);
  for (int i = 0; i < 2; ++i) {
    auto id = ids.allocate();
    expect_error(id, Error::Kind::Protocol, "protocol violation: request ids exhausted");
    EXPECT_EQ(ids.next(), kMax);
  }
}

}  // namespace
