/*
 * Checks humanise at both edges of each range: up to 90 seconds is just now, then whole minutes,
 * hours from 5400 and days from 86400, each count rounded down, as 5399 seconds giving 89 minutes.
 */
#include "vemri_protocol/age.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Humanise, NamesTheAgeAtTheEdgesOfEachRange) {
  const struct {
    std::uint64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "just now"},        {90, "just now"},
      {91, "1 minute ago"},   {119, "1 minute ago"},
      {120, "2 minutes ago"}, {5399, "89 minutes ago"},
      {5400, "1 hour ago"},   {7199, "1 hour ago"},
      {7200, "2 hours ago"},  {86399, "23 hours ago"},
      {86400, "1 day ago"},   {172799, "1 day ago"},
      {172800, "2 days ago"}, {UINT64_MAX, "213503982334601 days ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vemri_protocol::age::humanise(c.seconds), c.text) << c.seconds << " s";
  }
}

}  // namespace
