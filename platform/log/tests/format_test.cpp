/*
 * Tests format_line on fixed events and times. The line is a UTC time with six-digit microseconds,
 * the level, the target, the message and name=value fields, ending in one line feed. The tests
 * cover when field values are quoted and escaped, how controls in the message are escaped, and
 * that colour wraps only the level name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <log/format.hpp>
#include <string>

namespace {

using logging::Event;
using logging::Level;
using namespace std::chrono;

// The trailing 789ns is below a microsecond and is floored away, so every line built from kTime
// shows .123456.
const system_clock::time_point kTime =
    sys_days{year{2026} / 12 / 15} + 18h + 20min + 1s + 123456us + 789ns;

TEST(FormatLine, WritesTimeLevelTargetMessageAndFields) {
  Event e{Level::Warn,
          "vemri_agent::handler",
          "session binding refused",
          {{"error", "bad signature"}, {"id", "7"}}};
  EXPECT_EQ(logging::format_line(e, kTime, false),
            "2026-12-15T18:20:01.123456Z WARN vemri_agent::handler session binding refused "
            "error=\"bad signature\" id=7\n");
}

// For the second time, the microsecond count since the epoch is -500000, so the fraction comes out
// negative. append_time adds 1'000'000 and steps the seconds from 0 back to -1, which gives
// 23:59:59.500000 on 1969-12-31.
TEST(FormatLine, PadsTimeFieldsAndHandlesTimesBeforeTheEpoch) {
  Event e{Level::Info, "t", "m", {}};
  EXPECT_EQ(logging::format_line(e, sys_days{year{2027} / 1 / 2} + 3h + 4min + 5s + 6us, false),
            "2027-01-02T03:04:05.000006Z INFO t m\n");
  EXPECT_EQ(
      logging::format_line(e, sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms, false),
      "1969-12-31T23:59:59.500000Z INFO t m\n");
}

// UTF-8 text such as é passes unquoted. An empty value, a space, a quote, '=' or a backslash
// forces quotes. Controls become \n, \r, \t or \xHH, and the NUL case needs the explicit length 9
// so the string does not stop at it.
TEST(FormatLine, QuotesAndEscapesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"/run/user/1000/vemri/agent.sock", "/run/user/1000/vemri/agent.sock"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a=b", "\"a=b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\x00bell\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
      // C1 controls as their code points (a terminal may take U+009B as CSI); other
      // characters of the same lead byte stay as they are.
      {"csi\xc2\x9b"
       "31m",
       "\"csi\\x9b31m\""},
      {"\xc2\x80\xc2\x9f", "\"\\x80\\x9f\""},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
  };
  for (const auto& c : cases) {
    Event e{Level::Info, "t", "m", {{"v", c.value}}};
    EXPECT_EQ(logging::format_line(e, kTime, false),
              "2026-12-15T18:20:01.123456Z INFO t m v=" + c.written + "\n")
        << c.value;
  }
}

// The message is never quoted, so its own quotes stay bare, while ESC, BEL and U+009B become \x
// escapes and an embedded line feed becomes \n, keeping the event on one line.
TEST(FormatLine, KeepsAnEventOnOneLine) {
  Event e{Level::Error, "t", "first\nsecond", {}};
  EXPECT_EQ(logging::format_line(e, kTime, false),
            "2026-12-15T18:20:01.123456Z ERROR t first\\nsecond\n");
  Event steering{Level::Error,
                 "t",
                 "say \"\x1b]0;title\x07\xc2\x9b"
                 "2J\"",
                 {}};
  EXPECT_EQ(logging::format_line(steering, kTime, false),
            "2026-12-15T18:20:01.123456Z ERROR t say \"\\x1b]0;title\\x07\\x9b2J\"\n");
}

// Each level gets its own SGR colour and a reset right after the name; the target, message and k=v
// stay plain.
TEST(FormatLine, ColoursTheLevelOnly) {
  struct Case {
    Level level;
    const char* coloured;
  };
  const Case cases[] = {
      {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33mWARN\x1b[0m"},
      {Level::Info, "\x1b[32mINFO\x1b[0m"},   {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"},
  };
  for (const auto& c : cases) {
    Event e{c.level, "t", "m", {{"k", "v"}}};
    EXPECT_EQ(logging::format_line(e, kTime, true),
              std::string("2026-12-15T18:20:01.123456Z ") + c.coloured + " t m k=v\n");
  }
}

}  // namespace
