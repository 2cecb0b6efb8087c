#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace vemri_ipc {

// Reads an unsigned decimal number the way control records and the client's command line both
// do: one or more ASCII digits after an optional single "+", leading zeros allowed, nothing
// else, and no value beyond the range of T.
template <std::unsigned_integral T>
std::optional<T> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vemri_ipc
