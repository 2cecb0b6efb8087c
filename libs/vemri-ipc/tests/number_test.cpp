/*
 * Tests parse_number<T>, which accepts an optional single plus followed by one or more decimal
 * digits and returns nullopt for any other text or for a value beyond T's range.
 */
#include "vemri_ipc/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using vemri_ipc::parse_number;

TEST(ParseNumber, AcceptsDigitsWithOptionalPlusAndLeadingZeros) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"15", 15u},
      {"+15", 15u},
      {"007", 7u},
      {"+0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"-0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // A minus sign is refused even before zero, and spaces on either side refuse the whole text.
  for (const auto& c : cases) EXPECT_EQ(parse_number<std::uint32_t>(c.text), c.value) << c.text;
}

TEST(ParseNumber, RangeFollowsTheType) {
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551616"), std::nullopt);
  // Leading zeros do not count toward overflow: this long text still parses to the 64-bit maximum.
  EXPECT_EQ(parse_number<std::uint64_t>("+00000000000000000000018446744073709551615"),
            18446744073709551615ull);
  EXPECT_EQ(parse_number<std::uint64_t>("4294967296"), 4294967296ull);
}

}  // namespace
