#include "vemri_cli/json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x01\x1b\x1f", "\"\\u0001\\u001b\\u001f\""},
      {std::string_view("\0", 1), "\"\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x80\x83", "\"\xc3\xa9\xe2\x80\x83\""},
      // C1 controls (a terminal may take U+009B as CSI) are escaped as C0 ones are.
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\"\\u0080\\u009b\\u009f\""},
      {"\xc2\xa0", "\"\xc2\xa0\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(vemri_cli::json_string(c.in), c.out);
}

}  // namespace
