#pragma once

#include <string>
#include <string_view>

namespace vemri_cli {

// The text as a JSON string literal, in double quotes; control characters of C0 and C1 are
// escaped (\u00XX), other non-ASCII characters stay as UTF-8.
std::string json_string(std::string_view text);

}  // namespace vemri_cli
