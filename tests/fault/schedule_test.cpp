// The schedule is what makes a failing seed a regression test: it must depend on the seed alone,
// a shorter run must replay the beginning of a longer one, and every step must make sense where
// it stands (no thaw of a bluetoothd that is not frozen, no phone control while it is).
#include "schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using fault::Action;
using fault::Step;

// Each step becomes its gap and description, so the comparisons cover the timing, the action and
// the count or variant wherever describe prints it.
std::vector<std::string> described(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(std::to_string(step.gap_ms) + " " + describe(step));
  return out;
}

TEST(Schedule, DependsOnTheSeedAloneAndAShorterRunIsABeginning) {
  for (const std::uint64_t seed : {1ull, 113ull, 0xfeedfaceull}) {
    const auto hour = described(fault::schedule(seed, 3600));
    EXPECT_EQ(hour, described(fault::schedule(seed, 3600)));
    for (const int seconds : {8, 40, 140}) {
      auto shorter = described(fault::schedule(seed, seconds));
      // At least one step before the closing checkpoint, or the prefix comparison below would
      // check nothing.
      ASSERT_GE(shorter.size(), 2u);
      // All but the closing checkpoint, which a longer run has elsewhere.
      shorter.pop_back();
      // The hour's schedule is longer, so its beginning must equal the shorter run step for step,
      // checkpoints included, since they fall every 20 s of schedule time in both.
      EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), hour.begin()))
          << seed << " " << seconds;
    }
  }
  // Different seeds must give different schedules, or the seed would not matter.
  EXPECT_NE(described(fault::schedule(1, 140)), described(fault::schedule(2, 140)));
}

TEST(Schedule, EveryStepMakesSenseWhereItStands) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    // A state kept apart from the generator's own model, so a slip in either shows as a
    // disagreement.
    bool frozen = false, dead = false, bus = true, daemon = true, away = false;
    for (const auto& step : fault::schedule(seed, 600)) {
      const bool phone_step =
          step.action == Action::walk_away || step.action == Action::come_back ||
          step.action == Action::drop_write || step.action == Action::phone_silent ||
          step.action == Action::phone_slow || step.action == Action::phone_answers;
      SCOPED_TRACE(std::to_string(seed) + ": " + describe(step));
      // Phone control needs a running bluetoothd: none while it is frozen or dead.
      EXPECT_FALSE(phone_step && (frozen || dead));
      switch (step.action) {
        case Action::walk_away:
          EXPECT_FALSE(away);
          away = true;
          break;
        case Action::come_back:
          EXPECT_TRUE(away);
          away = false;
          break;
        case Action::freeze_bluez:
          EXPECT_FALSE(frozen || dead);
          frozen = true;
          break;
        case Action::thaw_bluez:
          EXPECT_TRUE(frozen);
          frozen = false;
          break;
        case Action::kill_bluez:
          EXPECT_FALSE(dead);
          // A kill ends a freeze too.
          dead = true, frozen = false;
          break;
        case Action::start_bluez:
          EXPECT_TRUE(dead && bus);
          // A new simulator brings the phone back in range.
          dead = false, away = false;
          break;
        case Action::stop_bus:
          EXPECT_TRUE(bus);
          // The bus takes bluetoothd with it, frozen or not.
          bus = false, dead = true, frozen = false;
          break;
        case Action::start_bus:
          EXPECT_FALSE(bus);
          bus = true;
          break;
        case Action::stop_daemon:
          EXPECT_TRUE(daemon);
          daemon = false;
          break;
        case Action::start_daemon:
          EXPECT_FALSE(daemon);
          daemon = true;
          break;
        // A checkpoint heals every fault, so the world is as at the start.
        case Action::checkpoint: frozen = dead = away = false, bus = daemon = true; break;
        default: break;
      }
    }
  }
}

// Filtering by the offered actions must still leave a busy run: over 100 steps in 600 s, none of
// them outside what was offered, both for a set without bus stops, freezes and dropped writes and
// for one without daemon restarts.
TEST(Schedule, HoldsOnlyTheActionsOffered) {
  const auto guest = [](Action action) {
    return action != Action::stop_bus && action != Action::freeze_bluez &&
           action != Action::drop_write;
  };
  for (const auto& offered :
       {std::function<bool(Action)>(guest), std::function<bool(Action)>(fault::without_restarts)}) {
    const auto steps = fault::schedule(7, 600, offered);
    for (const auto& step : steps) EXPECT_TRUE(offered(step.action)) << describe(step);
    EXPECT_GT(steps.size(), 100u);
  }
}

}  // namespace
