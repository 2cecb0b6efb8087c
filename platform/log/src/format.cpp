#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <log/format.hpp>
#include <optional>

namespace logging {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The C1 control (U+0080..U+009F, two bytes in UTF-8) that starts at text[i], if one does.
// Terminals take some of them as the start of an escape sequence (U+009B as CSI).
std::optional<unsigned char> c1_control_at(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xc2) return std::nullopt;
  const auto code = static_cast<unsigned char>(text[i + 1]);
  if (code < 0x80 || code > 0x9f) return std::nullopt;
  return code;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_control(static_cast<unsigned char>(text[i])) || c1_control_at(text, i)) return true;
  }
  return false;
}

bool needs_quotes(std::string_view value) {
  return value.empty() || has_control(value) || std::ranges::any_of(value, [](char c) {
           return c == ' ' || c == '"' || c == '\\' || c == '=';
         });
}

void append_hex(std::string& out, unsigned char code) {
  std::array<char, 5> hex{};
  std::snprintf(hex.data(), hex.size(), "\\x%02x", code);
  out += hex.data();
}

// Escapes control characters, C0 and C1 alike, by their code (\xHH), and, when quotes is set,
// what would break the quoting as well: quotes and backslashes.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (const auto c1 = c1_control_at(text, i)) {
      append_hex(out, *c1);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
      case '\\':
        if (quotes) out += '\\';
        out += c;
        break;
      default:
        if (is_control(static_cast<unsigned char>(c))) {
          append_hex(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 96> text{};  // room for any int the format could print
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<long long>(fraction));
  out += text.data();
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string format_line(const Event& event, std::chrono::system_clock::time_point time,
                        bool colour) {
  std::string line;
  append_time(line, time);
  line += ' ';
  if (colour) line += colour_of(event.level);
  line += level_name(event.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += event.target;
  line += ' ';
  // A message is not quoted: only its control characters are escaped.
  append_escaped(line, event.message, false);
  for (const auto& [name, value] : event.fields) {
    line += ' ';
    line += name;
    line += '=';
    if (needs_quotes(value)) {
      line += '"';
      append_escaped(line, value, true);
      line += '"';
    } else {
      line += value;
    }
  }
  line += '\n';
  return line;
}

}  // namespace logging
