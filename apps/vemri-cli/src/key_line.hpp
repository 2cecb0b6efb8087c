#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ask.hpp"
#include "text/text.hpp"

namespace vemri_cli {

// The key's name ends its authorized_keys line: a line break in it would make two lines of one,
// and other control characters would reach whoever reads the file. The failure text for such a
// line (the name shown as a terminal may show it), or none when the line is fit to print.
inline std::optional<std::string> refuse_control_characters(std::string_view name,
                                                            std::string_view line) {
  if (!text::has_control(line)) return std::nullopt;
  return "the name of key " + quoted(name) +
         " holds control characters, so it cannot go on an authorized_keys line";
}

}  // namespace vemri_cli
