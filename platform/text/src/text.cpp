/*
 * Implements the UTF-8 helpers on top of one strict decoder that reads a single code point at the
 * front of a view. for_each_code_point walks valid text through that decoder and lets the visitor
 * stop early. The validation, control, truncation and trimming helpers are visitors over that
 * walk. to_utf8_lossy instead steps through any bytes, replacing each ill-formed part that
 * ill_formed_length measures; printable then strips controls from the repaired text.
 */
#include "text/text.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace text {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes one code point at the front of s; none when the bytes there are not well-formed.
std::optional<Decoded> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // ASCII is one byte and needs no further checks.
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t code = 0;
  char32_t min = 0;
  // The high bits of the lead byte give the sequence length and its low bits the first payload;
  // min is the smallest code point that needs this length.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes 80..BF and the leads F8..FF match none of the patterns.
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Worked: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // code < min rejects overlong forms such as C0 80, which gives code 0 from two bytes. The other
  // tests reject values above U+10FFFF, which leads F5..F7 produce, and surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, len};
}

// Walks valid UTF-8 text code point by code point; stops early when the text is not valid.
template <typename F>
bool for_each_code_point(std::string_view s, F&& visit) {
  while (!s.empty()) {
    const auto d = decode(s);
    if (!d) return false;
    // A visitor returning false ends the walk with true, so only ill-formed bytes make the result
    // false.
    if (!visit(d->code, s.substr(0, d->length))) return true;
    s.remove_prefix(d->length);
  }
  return true;
}

// How many bytes at the front of s form one ill-formed part, given that no code point decodes
// there: the longest prefix that could still have begun a well-formed sequence, at least one byte.
std::size_t ill_formed_length(std::string_view s) {
  // s must be non-empty; to_utf8_lossy calls this only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range is narrowed where decode would reject the sequence. After E0, bytes
    // below A0 are overlong; after ED, bytes above 9F are surrogates; F0 and F4 are narrowed
    // likewise for overlongs and values above U+10FFFF.
    len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    // C0, C1, F5..FF and stray continuation bytes each form a one-byte part.
    return 1;
  }
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Worked: E0 80 stops at i = 1, so E0 and 80 become two replacement characters. A truncated E2
    // 82 at the end counts both bytes as one part.
    if (b < lo || b > hi) break;
    // Only the second byte has a narrowed range; later bytes accept 80..BF.
    lo = 0x80, hi = 0xBF;
  }
  return i;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // The reserve is only a lower bound: each one-byte ill-formed part grows to three bytes in the
  // output.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto d = decode(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      out.append("\xEF\xBF\xBD");
      // At least one byte is removed, so the loop always advances.
      bytes.remove_prefix(ill_formed_length(bytes));
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  return for_each_code_point(s, [](char32_t, std::string_view) { return true; });
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Control> leading_control(std::string_view bytes) {
  const auto d = decode(bytes);
  if (!d || !is_control(d->code)) return std::nullopt;
  return Control{d->code, d->length};
}

bool has_control(std::string_view utf8) {
  bool found = false;
  for_each_code_point(utf8, [&](char32_t c, std::string_view) {
    // found is overwritten for each code point, but the walk stops as soon as it turns true, so it
    // holds the answer at the end.
    found = is_control(c);
    return !found;
  });
  return found;
}

std::string strip_control(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](char32_t c, std::string_view bytes) {
    if (!is_control(c)) out.append(bytes);
    return true;
  });
  return out;
}

// Repairing the bytes first gives strip_control the valid UTF-8 it requires.
std::string printable(std::string_view bytes) { return strip_control(to_utf8_lossy(bytes)); }

std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes) {
  std::size_t end = 0;
  for_each_code_point(utf8, [&](char32_t, std::string_view bytes) {
    // Stops before the first code point that would pass max_bytes, so a multi-byte character is
    // never split: "a" followed by a two-byte é, with max_bytes 2, gives "a".
    if (end + bytes.size() > max_bytes) return false;
    end += bytes.size();
    return true;
  });
  return utf8.substr(0, end);
}

bool is_whitespace(char32_t c) {
  // The White_Space code points outside the block U+2000..U+200A.
  constexpr char32_t kOthers[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                  0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The range U+2000..U+200A holds eleven more white-space code points.
  return (c >= 0x2000 && c <= 0x200A) || std::ranges::find(kOthers, c) != std::end(kOthers);
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t pos = 0;
  bool seen = false;
  for_each_code_point(utf8, [&](char32_t c, std::string_view bytes) {
    if (!is_whitespace(c)) {
      // begin marks the first non-white code point and end the byte after the last one, so inner
      // white space is kept: " ab " gives begin 1 and end 3.
      if (!seen) begin = pos;
      seen = true;
      end = pos + bytes.size();
    }
    pos += bytes.size();
    return true;
  });
  // Empty or all-white input yields an empty view.
  return seen ? utf8.substr(begin, end - begin) : std::string_view{};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    // The high nibble comes first: 0xAB becomes "ab".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace text
