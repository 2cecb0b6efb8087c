/*
 * Turns an age in seconds into short English text such as "just now", "3 hours ago" or "2 days
 * ago", rounding each unit down.
 */
#include "vemri_protocol/age.hpp"

#include <string_view>

namespace vemri_protocol::age {

namespace {

std::string count_ago(std::uint64_t n, std::string_view unit) {
  std::string text = std::to_string(n);
  text += ' ';
  text += unit;
  text += n == 1 ? " ago" : "s ago";
  return text;
}

}  // namespace

std::string humanise(std::uint64_t seconds) {
  constexpr std::uint64_t kMinute = 60;
  constexpr std::uint64_t kHour = 60 * kMinute;
  constexpr std::uint64_t kDay = 24 * kHour;
  if (seconds < 91) return "just now";
  // Minutes cover 91 to 5399 seconds: 91 gives "1 minute ago" and 5399 gives "89 minutes ago"; at
  // 5400 the hour branch gives "1 hour ago".
  if (seconds < 5400) return count_ago(seconds / kMinute, "minute");
  if (seconds < kDay) return count_ago(seconds / kHour, "hour");
  return count_ago(seconds / kDay, "day");
}

}  // namespace vemri_protocol::age
