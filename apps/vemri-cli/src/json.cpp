#include "vemri_cli/json.hpp"

#include <cstdio>

namespace vemri_cli {

namespace {

void append_code(std::string& out, unsigned code) {
  char escaped[7];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
  out += escaped;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (byte < 0x20) {
          append_code(out, byte);
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
          // A C1 control, U+0080..U+009F: a terminal may take it as the start of an escape.
          append_code(out, next);
          ++i;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace vemri_cli
