#include "vemri_ble/search_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vemri_ble::search_memory::Clock;
using vemri_ble::search_memory::Outcome;
using vemri_ble::search_memory::SearchMemory;

constexpr const char* kStranger = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kStrangerOnTheDongle = "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kPhone = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";

// A memory's calls run on its owner: here a loop that the test's own thread runs for each body.
class SearchMemoryTest : public ::testing::Test {
 protected:
  template <typename Body>
  void on_owner(Body body) {
    boost::asio::post(loop_, body);
    loop_.run();
    loop_.restart();
  }
  SearchMemory made() { return SearchMemory(loop_.get_executor()); }
  std::shared_ptr<SearchMemory> kept_in(const std::filesystem::path& dir) {
    return std::make_shared<SearchMemory>(loop_.get_executor(),
                                          vemri_ble::search_memory::kept_in(dir));
  }

 private:
  boost::asio::io_context loop_;
};

// How long a peripheral is left alone after each of its failures in a row.
std::vector<Clock::duration> avoidances(SearchMemory& memory, const char* id, Outcome outcome,
                                        int failures) {
  std::vector<Clock::duration> lengths;
  const auto now = Clock::now();
  for (int i = 0; i < failures; ++i) {
    memory.failed(id, outcome, now);
    Clock::duration length = 0s;
    while (memory.avoided(id, now + length)) length += 1s;
    lengths.push_back(length);
  }
  return lengths;
}

TEST_F(SearchMemoryTest, LeavesAPeripheralAloneLongerAfterEveryFailureUpToItsLimit) {
  on_owner([&] {
    const struct {
      Outcome outcome;
      std::vector<Clock::duration> lengths;
    } cases[] = {
        {Outcome::ConnectFailed, {15s, 30s, 60s, 120s, 240s, 480s, 600s, 600s}},
        {Outcome::SetUpFailed, {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s}},
        {Outcome::NotAPhone, {3600s, 3600s}},
        {Outcome::Impostor, {3600s, 3600s}},
        {Outcome::Unresponsive, {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.outcome));
      auto memory = made();
      EXPECT_EQ(avoidances(memory, kStranger, c.outcome, static_cast<int>(c.lengths.size())),
                c.lengths);
      EXPECT_FALSE(memory.avoided(kPhone, Clock::now()));
    }
  });
}

// The phone that linked last may have a bad moment (its app restarting): it is never locked
// out for long, and a link forgets its failures.
TEST_F(SearchMemoryTest, ThePairedPhoneIsLeftAloneForSecondsOnly) {
  on_owner([&] {
    auto memory = made();
    memory.linked(kPhone);
    EXPECT_EQ(memory.paired_phone(), kPhone);
    EXPECT_EQ(avoidances(memory, kPhone, Outcome::NotAPhone, 3),
              (std::vector<Clock::duration>{30s, 30s, 30s}));
    auto fresh = made();
    fresh.linked(kPhone);
    EXPECT_EQ(avoidances(fresh, kPhone, Outcome::ConnectFailed, 2),
              (std::vector<Clock::duration>{0s, 0s}));
    memory.failed(kPhone, Outcome::SetUpFailed, Clock::now());
    memory.linked(kPhone);
    EXPECT_FALSE(memory.avoided(kPhone, Clock::now()));
  });
}

// What a connected device did holds through every adapter; a connect that failed through one
// adapter says nothing of the others.
TEST_F(SearchMemoryTest, WhatADeviceDidHoldsThroughEveryAdapterAFailedConnectDoesNot) {
  on_owner([&] {
    auto memory = made();
    const auto now = Clock::now();
    for (const auto outcome :
         {Outcome::SetUpFailed, Outcome::NotAPhone, Outcome::Impostor, Outcome::Unresponsive}) {
      auto fresh = made();
      fresh.failed(kStranger, outcome, now);
      EXPECT_TRUE(fresh.avoided(kStrangerOnTheDongle, now)) << static_cast<int>(outcome);
    }
    memory.failed(kPhone, Outcome::ConnectFailed, now);
    EXPECT_TRUE(memory.avoided(kPhone, now));
    EXPECT_FALSE(memory.avoided("/org/bluez/hci1/dev_AA_BB_CC_DD_EE_02", now));
    // A connection is held through one adapter only.
    memory.holding(kStranger);
    EXPECT_TRUE(memory.holds(kStranger));
    EXPECT_FALSE(memory.holds(kStrangerOnTheDongle));
  });
}

// A search through the paired phone's adapter alone that finds nothing is followed by one
// through every adapter, and that one by a narrow one again.
TEST_F(SearchMemoryTest, ASearchThatFoundNothingThroughOneAdapterWidensTheNext) {
  on_owner([&] {
    auto memory = made();
    EXPECT_FALSE(memory.widen_next());
    memory.search_ended(false, false);
    EXPECT_TRUE(memory.widen_next());
    memory.search_ended(true, false);
    EXPECT_FALSE(memory.widen_next());
    memory.search_ended(false, false);
    memory.search_ended(true, true);
    EXPECT_FALSE(memory.widen_next());
  });
}

TEST_F(SearchMemoryTest, RemembersAtMostSoManyPeripheralsForgettingTheNearestEndFirst) {
  on_owner([&] {
    auto memory = made();
    const auto now = Clock::now();
    memory.failed("/org/bluez/hci0/dev_00", Outcome::ConnectFailed, now);  // 15 s
    for (std::size_t i = 1; i < vemri_ble::search_policy::kPeripheralsRemembered; ++i)
      memory.failed("/org/bluez/hci0/dev_" + std::to_string(i), Outcome::NotAPhone, now);
    memory.failed("/org/bluez/hci0/dev_new", Outcome::NotAPhone, now);
    EXPECT_FALSE(memory.avoided("/org/bluez/hci0/dev_00", now));
    EXPECT_TRUE(memory.avoided("/org/bluez/hci0/dev_1", now));
    EXPECT_TRUE(memory.avoided("/org/bluez/hci0/dev_new", now));
  });
}

// A run that is killed leaves its link up: the next run, reading the directory, knows it as its
// own, and knows which peripheral was the paired phone.
TEST_F(SearchMemoryTest, WhatTheNextRunNeedsIsKeptInTheStateDirectory) {
  on_owner([&] {
    test_support::TempDir dir{"vemri-held"};
    const auto held = dir.path() / "link.held";
    const auto read = [](const std::filesystem::path& file) {
      std::ifstream in(file);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    {
      auto first = kept_in(dir.path());
      EXPECT_FALSE(first->holds(kPhone));
      EXPECT_FALSE(first->paired_phone());
      first->holding(kPhone);
      first->holding(kStranger);
      first->released(kStranger);
      first->linked(kPhone);
    }
    EXPECT_EQ(read(held), std::string(kPhone) + "\n");
    EXPECT_EQ(read(dir.path() / "link.phone"), std::string(kPhone) + "\n");
    EXPECT_EQ(std::filesystem::status(held).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto second = kept_in(dir.path());
    EXPECT_TRUE(second->holds(kPhone));
    EXPECT_EQ(second->paired_phone(), kPhone);
    second->released(kPhone);
    EXPECT_FALSE(std::filesystem::exists(held)) << "nothing held: no file";

    // Lines that name no object are not ours to trust.
    std::ofstream(held) << "not a path\n\n" << kStranger << "\n";
    auto third = kept_in(dir.path());
    EXPECT_TRUE(third->holds(kStranger));
    EXPECT_FALSE(third->holds("not a path"));
  });
}

// A memory used where its owner does not run stops the process, in the builds that check owners.
TEST_F(SearchMemoryTest, UsedOffItsOwnerItStopsTheProcessWhereOwnersAreChecked) {
#ifdef VEMRI_OWNER_CHECKS
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto memory = made();
  EXPECT_DEATH(static_cast<void>(memory.holds(kPhone)), "used off its owner");
#else
  GTEST_SKIP() << "this build does not check owners";
#endif
}

}  // namespace
