/*
 * Tests the logger end to end by pointing descriptor 1 at a temporary file or a pseudo-terminal,
 * setting VEMRI_LOG and NO_COLOR, calling init_from_env and checking the text that the events
 * wrote. Because the filter and the colour choice are fixed inside init_from_env, each test sets
 * the environment and calls init before it logs. The Capture tests check that a live Capture
 * receives every event, nests, and collects events from many threads.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <log/log.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using logging::Level;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs body with standard output sent to a temporary file and gives back what was written.
template <typename Body>
std::string written_by(Body body) {
  // Flushing first sends output already buffered by stdio to the real standard output, not into
  // the file.
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  // The duplicate keeps the original standard output open so that it can be put back after body.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  // body's writes moved the shared file offset to the end, so the file is rewound before it is
  // read.
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// Runs body with standard output on a pseudo-terminal and gives back the first line that
// reached it.
template <typename Body>
std::string written_to_terminal(Body body) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return "";
  }
  // The side that isatty recognises is the one that standard output is pointed at; the test reads
  // back from the other side.
  const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  termios mode{};
  ::tcgetattr(side, &mode);
  ::cfmakeraw(&mode);  // line feeds stay line feeds
  ::tcsetattr(side, TCSANOW, &mode);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(side, STDOUT_FILENO);
  // body has to call init itself, since colour is decided from what standard output is while
  // init_from_env runs.
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  // Each read waits at most ten seconds, so a line that never arrives ends the loop with partial
  // text instead of hanging the test.
  while (!text.ends_with('\n')) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    char chunk[512];
    const ssize_t n = ::read(terminal, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(side);
  ::close(terminal);
  return text;
}

// A null value unsets the variable; fallback is the filter used when VEMRI_LOG is unset, empty or
// invalid.
void init(const char* vemri_log, const char* no_colour, const char* fallback) {
  if (vemri_log) {
    ::setenv("VEMRI_LOG", vemri_log, 1);
  } else {
    ::unsetenv("VEMRI_LOG");
  }
  if (no_colour) {
    ::setenv("NO_COLOR", no_colour, 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  logging::init_from_env(fallback);
}

// In these cases an unset, empty or invalid VEMRI_LOG falls back to "vemrid=info": Info on vemrid
// passes, while Debug and the uncovered vemri_crypto do not.
TEST(Logger, FiltersFromTheEnvironmentOrTheDefault) {
  struct Case {
    const char* vemri_log;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"vemri_agent=debug", Level::Debug, "vemri_agent::handler", true},
      {"vemri_agent=debug", Level::Info, "vemrid", false},
      {nullptr, Level::Info, "vemrid", true},  // unset: the default
      {nullptr, Level::Debug, "vemrid", false},
      {"", Level::Info, "vemrid", true},                  // empty: the default
      {"vemri_agent=lots", Level::Info, "vemrid", true},  // invalid: the default
      {"vemri_agent=lots", Level::Info, "vemri_crypto", false},
  };
  for (const auto& c : cases) {
    init(c.vemri_log, "1", "vemrid=info");
    EXPECT_EQ(logging::enabled(c.level, c.target), c.enabled)
        << (c.vemri_log ? c.vemri_log : "(unset)") << ' ' << c.target;
  }
}

// The debug event is below the info filter and writes nothing. The regex demands exactly one line,
// in which 3 and true appear as text and the path with a space is quoted.
TEST(Logger, WritesOneLinePerEnabledEvent) {
  init("info", "1", "off");
  auto text = written_by([] {
    logging::info("vemrid", "listening", {{"path", "/run/a b"}, {"count", 3}, {"ok", true}});
    logging::debug("vemrid", "not written");
  });
  EXPECT_THAT(text,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                           "INFO vemrid listening path=\"/run/a b\" count=3 ok=true\n"));
}

// "picture " is still in stdio's buffer when the event comes; write_line flushes stdout before its
// own write, so the log line follows it instead of coming before it.
TEST(Logger, LineFollowsWhatStdoutStillHeld) {
  init("info", "1", "off");
  auto text = written_by([] {
    std::fputs("picture ", stdout);  // no line feed: it stays in stdio's buffer
    logging::warn("t", "m");
    std::fputs("after\n", stdout);
    std::fflush(stdout);
  });
  EXPECT_THAT(text, MatchesRegex("picture [0-9TZ:.-]+ WARN t m\nafter\n"));
}

// Standard output is looked at when logging is set up, as a daemon's output stays where it is.
TEST(Logger, ColoursOnATerminalUnlessNoColorIsSet) {
  struct Case {
    bool terminal;
    const char* no_colour;
    bool coloured;
  };
  // An empty NO_COLOR counts as unset, and only a non-empty one turns colour off. Output that is
  // not a terminal is never coloured.
  const Case cases[] = {{true, nullptr, true},   {true, "", true},   {true, "1", false},
                        {false, nullptr, false}, {false, "", false}, {false, "1", false}};
  for (const auto& c : cases) {
    const auto set_up_and_log = [&] {
      init("info", c.no_colour, "off");
      logging::warn("t", "m");
    };
    const auto text = c.terminal ? written_to_terminal(set_up_and_log) : written_by(set_up_and_log);
    EXPECT_THAT(text, HasSubstr(" t m\n"));
    if (c.coloured) {
      EXPECT_THAT(text, HasSubstr("\x1b[33mWARN\x1b[0m")) << "terminal " << c.terminal;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("\x1b[")))
          << "terminal " << c.terminal << " NO_COLOR " << (c.no_colour ? c.no_colour : "(unset)");
    }
  }
}

TEST(Logger, KeepsLinesWholeAcrossThreads) {
  init("info", "1", "off");
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  // Each event is written under one lock, so lines from eight threads must not interleave even at
  // this length.
  const std::string payload(3000, 'x');  // longer than a pipe's atomic write
  auto text = written_by([&] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEvents; ++i) logging::info("t", "m", {{"thread", t}, {"p", payload}});
      });
    }
  });
  // ASSERT_NE stops the test if the text ends without a line feed, which would mean a line was cut
  // off.
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto line = text.substr(start, end - start);
    EXPECT_THAT(line, MatchesRegex(".*Z INFO t m thread=[0-9] p=x+"));
    EXPECT_TRUE(line.ends_with(" p=" + payload));
    ++lines;
    start = end + 1;
  }
  // 8 threads × 200 events = 1600 lines.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEvents));
}

// The filter is off, yet a live Capture makes enabled true for any level and target. Events are
// recorded and not written, and the integer 20 is kept as the text "20".
TEST(Capture, RecordsEveryEventWhateverTheFilter) {
  init("off", "1", "off");
  logging::Capture capture;
  EXPECT_TRUE(logging::enabled(Level::Trace, "anything"));
  auto text = written_by([] {
    logging::trace("vemri_ble::link", "frame received", {{"bytes", 20}});
    logging::error("vemrid", "frame received");
  });
  EXPECT_EQ(text, "");  // recorded, not written
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Trace);
  EXPECT_EQ(events[0].target, "vemri_ble::link");
  ASSERT_NE(events[0].field("bytes"), nullptr);
  EXPECT_EQ(*events[0].field("bytes"), "20");
  EXPECT_EQ(events[0].field("missing"), nullptr);
  EXPECT_EQ(capture.count("frame received"), 2u);
  EXPECT_EQ(capture.count("frame received", Level::Error), 1u);
  EXPECT_EQ(capture.count("other"), 0u);
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

// While inner exists it receives the event and outer does not; once inner is destroyed, outer
// records again.
TEST(Capture, InnermostRecordsAndOuterResumesAfterIt) {
  logging::Capture outer;
  {
    logging::Capture inner;
    logging::info("t", "inner");
    EXPECT_EQ(inner.count("inner"), 1u);
  }
  logging::info("t", "outer");
  EXPECT_EQ(outer.count("inner"), 0u);
  EXPECT_EQ(outer.count("outer"), 1u);
}

TEST(Capture, RecordsFromManyThreads) {
  logging::Capture capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The jthreads join when the block closes, so all 8 × 500 = 4000 events are recorded before
      // they are counted.
      threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) logging::debug("t", "tick", {{"i", i}});
      });
    }
  }
  EXPECT_EQ(capture.count("tick"), 4000u);
}

}  // namespace
