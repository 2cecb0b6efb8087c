#include "vemri_cli/json.hpp"

#include <cstdio>

#include "text/text.hpp"

namespace vemri_cli {

namespace {

void append_code(std::string& out, char32_t code) {
  char escaped[7];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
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
        // Controls, C1 ones too (a terminal may take one as the start of an escape); DEL needs
        // no escape in JSON and is left as it is.
        const auto control = text::leading_control(text.substr(i));
        if (control && control->code != 0x7f) {
          append_code(out, control->code);
          i += control->length - 1;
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
