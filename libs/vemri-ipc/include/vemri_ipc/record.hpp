#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vemri_ipc/error.hpp"

// The text record inside a control frame: fields escaped so that TAB separates them and a
// newline separates lines.
namespace vemri_ipc {

inline constexpr ControlError record_wrong_shape{"control record has the wrong shape"};

// Maps backslash, TAB and newline to "\\", "\t" and "\n"; every other character is kept.
std::string escape(std::string_view text);

// The inverse of escape; a backslash before any other character, or at the end, stays as it is.
std::string unescape(std::string_view text);

// Escapes each field and joins them with single TABs.
std::string join(std::initializer_list<std::string_view> fields);

// Splits a line at every TAB into exactly N unescaped fields (an empty line is one empty field).
template <std::size_t N>
ControlResult<std::array<std::string, N>> fields(std::string_view line) {
  std::array<std::string, N> out;
  std::size_t count = 0;
  for (;;) {
    if (count == N) return std::unexpected(record_wrong_shape);
    const auto tab = line.find('\t');
    out[count++] = unescape(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (count != N) return std::unexpected(record_wrong_shape);
  return out;
}

}  // namespace vemri_ipc
