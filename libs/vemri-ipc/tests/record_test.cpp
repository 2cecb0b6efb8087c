/*
 * Tests the field escaping behind control records. escape turns backslash, tab and newline into
 * two-character sequences, so encoded fields hold no tab or newline. join escapes fields and
 * separates them with tabs, fields<N> splits on tabs into exactly N fields and unescapes each, and
 * unescape reverses escape.
 */
#include "vemri_ipc/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vemri_ipc::escape;
using vemri_ipc::fields;
using vemri_ipc::join;
using vemri_ipc::unescape;

TEST(Escape, MapsBackslashTabAndNewlineOnly) {
  EXPECT_EQ(escape("a\\b\tc\nd"), "a\\\\b\\tc\\nd");
  // Carriage returns and control bytes pass through; an existing backslash-t text gets its
  // backslash doubled.
  EXPECT_EQ(escape("\r\x01 \\t"), "\r\x01 \\\\t");
  EXPECT_EQ(escape(""), "");
  const std::string escaped = escape("\\\t\n");
  EXPECT_EQ(escaped.find('\t'), std::string::npos);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
}

TEST(Unescape, ReadsPairsAsUnitsAndKeepsUnknownOnes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\\x", "\\x"}, {"end\\", "end\\"}, {"\\\\n", "\\n"},   {"\\n", "\n"},  {"\\t", "\t"},
      {"\\\\", "\\"}, {"\\\\\\", "\\\\"}, {"plain", "plain"}, {"\\r", "\\r"}, {"", ""},
  };
  // Pairs are read left to right, so in backslash-backslash-n the first pair is the escaped
  // backslash and n stays a letter; a lone trailing backslash is kept.
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

TEST(Unescape, UndoesEscapeForEveryInput) {
  const std::string_view inputs[] = {"\\\t\n", "\\n",        "\\\\t",
                                     "x\\",    "\\",         "\t\t",
                                     "a\nb\\", "\\x\\\\\\n", std::string_view("\0\\\0", 3)};
  for (const auto in : inputs) EXPECT_EQ(unescape(escape(in)), in);
}

TEST(Join, EscapesEachFieldAndSeparatesWithTabs) {
  EXPECT_EQ(join({"a\tb", "", "c\n"}), "a\\tb\t\tc\\n");
  EXPECT_EQ(join({"only"}), "only");
  EXPECT_EQ(join({}), "");
}

TEST(Fields, RequiresExactlyNFields) {
  EXPECT_EQ(fields<3>("a\tb").error().text(), "control record has the wrong shape");
  // A trailing tab adds an empty fourth field, so the shape is wrong.
  EXPECT_EQ(fields<3>("a\tb\tc\t").error().text(), "control record has the wrong shape");
  EXPECT_EQ(fields<3>("a\tb\tc\td").error().text(), "control record has the wrong shape");
  EXPECT_EQ(fields<2>("").error().text(), "control record has the wrong shape");
  // An empty text is one empty field, which is why fields<2> refused it above.
  auto one = fields<1>("");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0], "");
  auto empties = fields<3>("\t\t");
  ASSERT_TRUE(empties);
  EXPECT_EQ(*empties, (std::array<std::string, 3>{"", "", ""}));
}

TEST(Fields, UnescapesEachField) {
  auto f = fields<2>(join({"x\ty", "a\\b\nc"}));
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[0], "x\ty");
  EXPECT_EQ((*f)[1], "a\\b\nc");
}

}  // namespace
