/*
 * Tests for logging::Filter: which texts Filter::parse accepts, and how a parsed filter answers
 * enabled for a level and a target. The parse cases come from one table, and each answer is
 * checked through expect_queries, which parses a filter text once and then compares every query
 * with its expected result. level_name is checked against the upper-case names that log lines
 * carry.
 */
#include <gtest/gtest.h>

#include <log/log.hpp>
#include <string>

namespace {

using logging::Filter;
using logging::Level;

// The table shows that level names are matched without regard to case ("WARN", "Off") and that
// spaces around directives and around '=' are allowed. Parsing refuses empty text, an unknown
// level, a bare target, an empty side of '=' or ',', single colons, a dangling '::' and a space
// inside a target.
TEST(Filter, ParsesValidAndRefusesInvalidText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"info", true},
      {"WARN", true},
      {"Off", true},
      {"vemri_agent=debug", true},
      {"warn,vemri_agent=debug,vemrid::link=trace", true},
      {" info , vemri_ble = debug ", true},
      {"a=off", true},
      {"", false},
      {" ", false},
      {"loud", false},
      {"vemri_agent", false},
      {"a=", false},
      {"=info", false},
      {"a=loud", false},
      {"a:b=info", false},
      {"a::=info", false},
      {"::a=info", false},
      {"a b=info", false},
      {"a=info=debug", false},
      {"info,", false},
      {",info", false},
      {"info,,warn", false},
  };
  // The text is printed in quotes so that the empty case and the one-space case can be told apart
  // in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.text).has_value(), c.valid) << '"' << c.text << '"';
  }
}

struct Query {
  Level level;
  const char* target;
  bool enabled;
};

// ASSERT_TRUE returns only from this helper, so text that fails to parse skips its own queries
// while the calling test goes on.
void expect_queries(const char* text, std::initializer_list<Query> queries) {
  auto filter = Filter::parse(text);
  ASSERT_TRUE(filter.has_value()) << text;
  for (const auto& q : queries) {
    EXPECT_EQ(filter->enabled(q.level, q.target), q.enabled)
        << text << ": " << logging::level_name(q.level) << ' ' << q.target;
  }
}

// vemri_agent::handler::bind is covered by vemri_agent::handler=error, so Error passes and Warn
// does not. vemri_agent::phone falls back to vemri_agent=debug, and vemrid is covered only by the
// bare "warn".
TEST(Filter, MostSpecificDirectiveWins) {
  expect_queries("warn,vemri_agent=debug,vemri_agent::handler=error",
                 {
                     {Level::Error, "vemri_agent::handler::bind", true},
                     {Level::Warn, "vemri_agent::handler::bind", false},
                     {Level::Debug, "vemri_agent::phone", true},
                     {Level::Trace, "vemri_agent", false},
                     {Level::Warn, "vemrid", true},
                     {Level::Info, "vemrid", false},
                 });
}

// "vemri" covers vemri and vemri::link, but not vemri_agent or vemrix::link, which only share its
// characters, and not the shorter vemr.
TEST(Filter, MatchesWholePathSegmentsOnly) {
  expect_queries("vemri=info", {
                                   {Level::Info, "vemri", true},
                                   {Level::Info, "vemri::link", true},
                                   {Level::Info, "vemri_agent", false},
                                   {Level::Info, "vemrix::link", false},
                                   {Level::Info, "vemr", false},
                               });
}

// With no bare level, any target outside the four named ones is off, even at Error.
TEST(Filter, UncoveredTargetsAreOffWithoutABareLevel) {
  expect_queries("vemrid=info,vemri_tray=info,vemri_agent=info,vemri_ble=info",
                 {
                     {Level::Info, "vemri_ble::client", true},
                     {Level::Debug, "vemri_ble::client", false},
                     {Level::Info, "vemrid", true},
                     {Level::Error, "vemri_crypto", false},
                 });
}

// In the second text a=error replaces the earlier a=info, so a::b passes at Error and a does not
// at Info. The bare off silences b.
TEST(Filter, OffSilencesAndTheLaterDirectiveForATargetHolds) {
  expect_queries("trace,vemri_ble=off", {
                                            {Level::Error, "vemri_ble::scan", false},
                                            {Level::Trace, "vemrid", true},
                                        });
  expect_queries("a=info,a=error,off", {
                                           {Level::Info, "a", false},
                                           {Level::Error, "a::b", true},
                                           {Level::Error, "b", false},
                                       });
}

TEST(Filter, NamesLevels) {
  EXPECT_EQ(logging::level_name(Level::Error), "ERROR");
  EXPECT_EQ(logging::level_name(Level::Warn), "WARN");
  EXPECT_EQ(logging::level_name(Level::Info), "INFO");
  EXPECT_EQ(logging::level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(logging::level_name(Level::Trace), "TRACE");
}

}  // namespace
