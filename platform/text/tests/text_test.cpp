/*
 * Checks the text library's byte and Unicode helpers against tables of boundary cases: hex
 * rendering, UTF-8 validation, finding and stripping Cc control characters, cutting at code-point
 * boundaries, Unicode-aware trimming and lossy repair of ill-formed bytes. Each table case is
 * printed beside its failing expectation, so an off-by-one in a range check names the case that
 * caught it.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace {

// The 0x0f case shows that a byte below 0x10 keeps its leading zero, and an empty span gives an
// empty string.
TEST(Hex, ShowsEveryByteAsTwoLowerCaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(text::hex(bytes), "000fa5ff");
  EXPECT_EQ(text::hex({}), "");
}

// The surrogate rows test both ends of the surrogate range and the code points just outside it. An
// off-by-one in the surrogate check therefore fails a single named row.
TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xF0\x9F\x94\x91", true},   // a four-byte code point
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF, the last surrogate
      {"\xED\x9F\xBF", true},       // U+D7FF, just below them
      {"\xEE\x80\x80", true},       // U+E000, just above them
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},  // stray continuation byte
  };
  // The raw bytes are streamed into the failure message, so a failing row can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(text::is_utf8(c.bytes), c.valid) << c.bytes;
}

// Category Cc is U+0000..U+001F and U+007F..U+009F. The edges sit on each side of both ranges. The
// byte-string checks show that C1 controls are found only as their two-byte UTF-8 encodings.
TEST(ControlCharacters, CoverCategoryCcOnly) {
  struct Case {
    char32_t code;
    bool control;
  } edges[] = {{0x00, true}, {0x1F, true}, {0x20, false}, {0x7E, false},
               {0x7F, true}, {0x9F, true}, {0xA0, false}};
  for (const auto& c : edges) {
    // A char32_t cannot be streamed as a number, so it is cast and printed in hex to match the
    // table.
    EXPECT_EQ(text::is_control(c.code), c.control) << std::hex << static_cast<unsigned>(c.code);
  }
  EXPECT_TRUE(text::has_control("unit\x1F"));
  EXPECT_TRUE(text::has_control("apc\xC2\x9F"));  // U+009F
  EXPECT_TRUE(text::has_control("a\tb"));
  EXPECT_TRUE(text::has_control("del\x7F"));
  EXPECT_TRUE(text::has_control("next\xC2\x85line"));   // U+0085
  EXPECT_FALSE(text::has_control("nbsp\xC2\xA0here"));  // U+00A0 is not Cc
  // Only the control characters go. The escape byte is dropped, but the "[1m" after it is ordinary
  // text and stays.
  EXPECT_EQ(text::strip_control("ho\tst\x1B[1m"), "host[1m");
  EXPECT_EQ(text::strip_control("\x01\x02"), "");
}

// leading_control looks only at the first character and reports its code point and its length in
// bytes. A control later in the string, a cut-short lead byte or a lone continuation byte gives
// none.
TEST(ControlCharacters, TheLeadingOneIsFoundInBytesOfAnyOrigin) {
  struct Case {
    std::string_view bytes;
    std::optional<std::pair<char32_t, std::size_t>> control;
  } cases[] = {
      {"\x1B[2J", std::pair{U'\x1B', 1}},
      {"\x7F", std::pair{U'\x7F', 1}},
      {"\xC2\x9B"
       "1m",
       std::pair{U'\x9B', 2}},
      {"a\x1B", std::nullopt},
      {"\xC2\xA0", std::nullopt},
      {"\xC2", std::nullopt},
      {"\x9B", std::nullopt},  // a lone continuation byte is no character
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = text::leading_control(c.bytes);
    // ASSERT rather than EXPECT, so that found is dereferenced below only when its presence
    // matched.
    ASSERT_EQ(found.has_value(), c.control.has_value()) << testing::PrintToString(c.bytes);
    if (found) {
      EXPECT_EQ(std::pair(found->code, found->length), *c.control);
    }
  }
}

TEST(Truncate, KeepsWholeCodePointsWithinTheLimit) {
  EXPECT_EQ(text::truncate_utf8("abcdef", 4), "abcd");
  // The limit counts bytes. Each euro sign takes 3 bytes, so the second one would end at byte 6,
  // past the limit of 5, and only the first is kept.
  EXPECT_EQ(text::truncate_utf8("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");  // €€ -> €
  EXPECT_EQ(text::truncate_utf8("short", 64), "short");
}

TEST(Trim, RemovesUnicodeWhitespaceAtBothEnds) {
  EXPECT_EQ(text::trim(" \t yes\n"), "yes");
  EXPECT_EQ(text::trim("\xE3\x80\x80y\xC2\xA0"), "y");  // ideographic space, no-break space
  // Trimming stops at the first character that is not whitespace, so U+200B stays at the end.
  EXPECT_EQ(text::trim("\xE2\x80\x89x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+2009 is, U+200B is not
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("a b"), "a b");
}

// The cases show how bytes are grouped into ill-formed parts. A lead byte followed by too few
// continuation bytes counts as one part, while bytes that can never begin a valid sequence count
// one part each.
TEST(Lossy, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/run/user/1000/vemri/agent.sock", "/run/user/1000/vemri/agent.sock"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},     // valid text is unchanged
      {std::string("a\xFF") + "b", "a" + bad + "b"},  // one bad byte
      {std::string("\xE2\x82") + "x", bad + "x"},     // a cut-short sequence is one part
      {"\xC0\xAF", bad + bad},                        // overlong: every byte alone
      {"\xED\xA0\x80", bad + bad + bad},              // surrogate
      {"\xF0\x9F\x94", bad},                          // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace
