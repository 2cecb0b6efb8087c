/*
 * Escapes, unescapes and TAB-joins the fields of control records, so that field values never
 * contain a raw TAB or newline.
 */
#include "vemri_ipc/record.hpp"

namespace vemri_ipc {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone trailing backslash is copied as it is, so unescape never fails on any input.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      // An unknown escape such as "\x" keeps both characters; escape never produces one, so escape
      // followed by unescape returns the original text.
      default: out += '\\'; out += next;
    }
  }
  return out;
}

std::string join(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  // No fields give an empty string, and one field gives just its escaped text, with no TAB.
  for (const auto field : fields) {
    if (!first) out += '\t';
    first = false;
    out += escape(field);
  }
  return out;
}

}  // namespace vemri_ipc
