#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <log/format.hpp>

namespace logging {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool needs_quotes(std::string_view value) {
  return value.empty() || std::ranges::any_of(value, [](char c) {
           return c == ' ' || c == '"' || c == '\\' || c == '=' ||
                  is_control(static_cast<unsigned char>(c));
         });
}

// Escapes what would break the line or its quoting: quotes, backslashes, control characters.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_control(static_cast<unsigned char>(c))) {
          std::array<char, 5> hex{};
          std::snprintf(hex.data(), hex.size(), "\\x%02x", static_cast<unsigned char>(c));
          out += hex.data();
        } else {
          out += c;
        }
    }
  }
}

// Escapes control characters only: a message is not quoted.
void append_message(std::string& out, std::string_view text) {
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) {
      append_escaped(out, std::string_view(&c, 1));
    } else {
      out += c;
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
  append_message(line, event.message);
  for (const auto& [name, value] : event.fields) {
    line += ' ';
    line += name;
    line += '=';
    if (needs_quotes(value)) {
      line += '"';
      append_escaped(line, value);
      line += '"';
    } else {
      line += value;
    }
  }
  line += '\n';
  return line;
}

}  // namespace logging
