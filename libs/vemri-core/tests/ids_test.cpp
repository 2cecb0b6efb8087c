#include "vemri_core/ids.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using vemri_core::RequestId;
using vemri_core::RequestIdAllocator;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RequestIdDisplay, IsReqAndTheDecimalNumber) {
  EXPECT_EQ(RequestId{0}.display(), "req:0");
  EXPECT_EQ(RequestId{kMax}.display(), "req:18446744073709551615");
}

TEST(RequestIdAllocator, HandsOutIncreasingIds) {
  RequestIdAllocator ids(3);
  EXPECT_EQ(*ids.allocate(), 3u);
  EXPECT_EQ(*ids.allocate(), 4u);
  EXPECT_EQ(ids.next(), 5u);
}

TEST(RequestIdAllocator, NeverHandsOutTheLargestValue) {
  RequestIdAllocator ids(kMax - 1);
  EXPECT_EQ(*ids.allocate(), kMax - 1);
  for (int i = 0; i < 2; ++i) {
    auto id = ids.allocate();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().display(), "protocol violation: request ids exhausted");
    EXPECT_EQ(ids.next(), kMax);
  }
}

}  // namespace
