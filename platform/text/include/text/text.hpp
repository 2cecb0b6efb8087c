#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Small Unicode helpers that several components need on UTF-8 text: validation, the control
// characters of general category Cc, and Unicode white space; and bytes shown as hexadecimal.
namespace text {

// The bytes as lower-case hexadecimal, two digits each.
std::string hex(std::span<const std::uint8_t> bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes);
bool is_utf8(std::string_view s);

// The bytes as UTF-8 text, each ill-formed part (a maximal subpart in Unicode's sense) shown as
// one U+FFFD replacement character.
std::string to_utf8_lossy(std::string_view bytes);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The code point of category Cc that the bytes start with, and the length of its UTF-8 form (1
// for C0 and DEL, 2 for C1); none when they start with anything else, ill-formed bytes included.
// For escaping, where text of any origin must be walked byte by byte.
struct Control {
  char32_t code;
  std::size_t length;
};
std::optional<Control> leading_control(std::string_view bytes);

// True when valid UTF-8 text holds a code point of category Cc.
bool has_control(std::string_view utf8);

// The text without its code points of category Cc (the input must be valid UTF-8).
std::string strip_control(std::string_view utf8);

// Text from another party as it may reach a terminal: ill-formed parts shown as U+FFFD and
// control characters removed, so that it can neither steer the terminal nor break a line.
std::string printable(std::string_view bytes);

// The longest prefix of whole code points whose UTF-8 form is at most max_bytes long.
std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes);

// Unicode White_Space property.
bool is_whitespace(char32_t c);

// The text with Unicode white space removed from both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view utf8);

}  // namespace text
