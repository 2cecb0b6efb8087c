/*
 * Parses log filter text into directives and answers whether a level is on for a target. parse
 * splits the text on commas, reads each part as an optional target and a level, and keeps one
 * directive per target. enabled chooses the covering directive with the longest target.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <log/log.hpp>
#include <string>

namespace logging {

namespace {

// Indexed by Level's value, so the order must follow the enum: ERROR is 0 and TRACE is 4.
constexpr std::array<std::string_view, 5> kLevelNames = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Reads a level name into level ("off" gives none); false when the text names no level.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  if (equals_ignoring_case(text, "off")) {
    level.reset();
    return true;
  }
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (equals_ignoring_case(text, kLevelNames[i])) {
      level = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

bool is_segment(std::string_view segment) {
  return !segment.empty() && std::ranges::all_of(segment, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool is_target(std::string_view target) {
  for (;;) {
    auto separator = target.find("::");
    // substr with npos takes the rest, so the last segment is checked before returning true. An
    // empty segment, as in a:: or a::::b, fails.
    if (!is_segment(target.substr(0, separator))) return false;
    if (separator == std::string_view::npos) return true;
    target.remove_prefix(separator + 2);
  }
}

// Whether a directive for prefix covers target: the same path or a path below it.
bool covers(std::string_view prefix, std::string_view target) {
  // The empty target of a bare level covers every target.
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The match must end at a segment boundary: vemri covers vemri and vemri::x, but not
  // vemri_agent.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  for (;;) {
    auto comma = text.find(',');
    // An empty directive, from empty text or a trailing comma, has no '=' and then fails as a
    // level name.
    auto directive = trim_blanks(text.substr(0, comma));
    auto equals = directive.find('=');
    std::string_view target;
    std::string_view level_text = directive;
    if (equals != std::string_view::npos) {
      // Only the text before the first '=' is the target; a second '=' stays in the level text and
      // makes it fail.
      target = trim_blanks(directive.substr(0, equals));
      level_text = trim_blanks(directive.substr(equals + 1));
      if (!is_target(target)) return std::nullopt;
    }
    std::optional<Level> level;
    if (!parse_level(level_text, level)) return std::nullopt;
    // The later of two directives for one target holds.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
    filter.directives_.push_back({std::string(target), level});
    if (comma == std::string_view::npos) return filter;
    text.remove_prefix(comma + 1);
  }
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Only a strictly longer target replaces best, and targets are unique. A bare level, whose
    // target has length 0, is chosen only when no named directive covers the target.
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  // More severe levels have lower values, so level <= limit passes: under a=info, Warn passes and
  // Debug does not. Off has no level, and no covering directive at all also disables.
  return best && best->level && level <= *best->level;
}

}  // namespace logging
