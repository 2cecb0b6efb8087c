#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <log/format.hpp>

#include "text/text.hpp"

namespace logging {

namespace {

// Terminals take some controls as the start of an escape sequence, C1 ones too (U+009B as CSI).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text::leading_control(text.substr(i))) return true;
  }
  return false;
}

bool needs_quotes(std::string_view value) {
  return value.empty() || has_control(value) || std::ranges::any_of(value, [](char c) {
           return c == ' ' || c == '"' || c == '\\' || c == '=';
         });
}

void append_hex(std::string& out, char32_t code) {
  std::array<char, 5> hex{};
  std::snprintf(hex.data(), hex.size(), "\\x%02x", static_cast<unsigned>(code));
  out += hex.data();
}

// Escapes control characters, C0 and C1 alike, by their code (\xHH), and, when quotes is set,
// what would break the quoting as well: quotes and backslashes.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      if (quotes) out += '\\';
      out += c;
      continue;
    }
    const auto control = text::leading_control(text.substr(i));
    if (!control) {
      out += c;
      continue;
    }
    switch (control->code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_hex(out, control->code);
    }
    i += control->length - 1;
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
