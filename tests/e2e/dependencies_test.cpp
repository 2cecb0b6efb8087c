// A real vemrid while what it stands on misbehaves: bluetoothd (the phone simulator's BlueZ)
// frozen, killed and started again, the bus going away and coming back at the same address, and
// a stop signal arriving in the middle of all that. Whatever happens, a stop ends within its
// limit and leaves nothing behind, and a bus or bluetoothd that returns is found again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "phone.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

// How long a stop may take whatever bluetoothd and the bus do: the requests' limit, then the
// phone's disconnect, with room for a loaded machine.
constexpr auto kStopWithin = 12s;

std::string random_hex(std::size_t bytes) {
  static std::mt19937_64 random{std::random_device{}()};
  std::vector<std::uint8_t> raw(bytes);
  for (auto& b : raw) b = static_cast<std::uint8_t>(random());
  return text::hex(raw);
}

// The same phone every time it is started: its keys are fixed here, not made by the simulator.
std::vector<std::string> fixed_phone() {
  return {"--set",
          "static_private_key=" + random_hex(32),
          "--set",
          "signing_private_key=" + random_hex(32),
          "--set",
          R"(keys=[{"type": "ed25519", "comment": "fixed", "private_key": ")" + random_hex(32) +
              R"("}])"};
}

class WhatItStandsOn : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto identity = workstation_.store().identity();
    ASSERT_TRUE(identity);
    phone_ = fixed_phone();
    phone_.insert(phone_.end(),
                  {"--set", "expected_workstation_key=" + text::hex(identity->public_key())});
    start_simulator();
    workstation_.pair(simulator_->pairing());
  }
  void TearDown() override {
    bus_.process().signal(SIGCONT);
    if (simulator_) simulator_->process().signal(SIGCONT);
    if (HasFailure() && daemon_) {
      std::cerr << "vemrid output:\n" << daemon_->out() << daemon_->err() << "\n";
      if (simulator_) std::cerr << "simulator:\n" << simulator_->stderr_text() << "\n";
    }
  }

  void start_simulator(const std::vector<std::string>& extra = {}) {
    auto args = phone_;
    args.insert(args.end(), extra.begin(), extra.end());
    simulator_.emplace(bus_, args);
  }
  void start_daemon() {
    daemon_.emplace(workstation_, e2e::Env{{"VEMRI_LOG", "vemrid=debug,vemri_ble=debug"}});
    ASSERT_EQ(daemon_->wait(0ms), std::nullopt) << daemon_->out();
  }
  bool link_up() const {
    return std::get<ControlResponse::Glance>(workstation_.ask({ControlRequest::Glance{}}).value)
        .connected;
  }
  bool keys_listed(std::chrono::milliseconds limit) const {
    return eventually(
        [&] { return workstation_.ssh_add().out.find(" fixed\n") != std::string::npos; }, limit);
  }
  // SIGTERM, then the stop's promise: status 0 within the limit, both socket files gone.
  void stop_daemon() {
    const auto sent = std::chrono::steady_clock::now();
    daemon_->process().signal(SIGTERM);
    const auto status = daemon_->wait(kStopWithin);
    ASSERT_EQ(status, 0) << "stop took longer than " << kStopWithin.count() << " s";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopWithin);
    EXPECT_FALSE(fs::exists(workstation_.agent_socket()));
    EXPECT_FALSE(fs::exists(workstation_.control_socket()));
  }

  test_support::PrivateBus bus_;
  e2e::Workstation workstation_;
  std::vector<std::string> phone_;
  std::optional<e2e::Simulator> simulator_;
  std::optional<e2e::Daemon> daemon_;
};

// A frozen bluetoothd, or a frozen bus, answers nothing: a stop still ends, linked or searching.
TEST_F(WhatItStandsOn, AFrozenBluetoothdOrBusHoldsUpNoStop) {
  const struct {
    const char* name;
    bool bus;
    bool linked;
  } cases[] = {
      {"bluetoothd, linked", false, true},
      {"bluetoothd, searching", false, false},
      {"the bus, linked", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_daemon();
    ASSERT_TRUE(eventually([&] { return link_up(); })) << daemon_->out();
    if (!c.linked) {
      ASSERT_TRUE(simulator_->call("WalkAway", {"phone1"}));
      ASSERT_TRUE(eventually([&] { return !link_up(); }));
    }
    auto& frozen = c.bus ? bus_.process() : simulator_->process();
    frozen.signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    stop_daemon();
    frozen.signal(SIGCONT);
    if (!c.linked) {
      ASSERT_TRUE(simulator_->call("ComeBack", {"phone1"}));
    }
  }
}

TEST_F(WhatItStandsOn, AfterAFreezeTheSearchGoesOn) {
  start_daemon();
  ASSERT_TRUE(eventually([&] { return link_up(); })) << daemon_->out();
  ASSERT_TRUE(simulator_->call("WalkAway", {"phone1"}));
  ASSERT_TRUE(eventually([&] { return !link_up(); }));
  ASSERT_TRUE(simulator_->call("ComeBack", {"phone1"}));
  simulator_->process().signal(SIGSTOP);
  std::this_thread::sleep_for(12s);
  simulator_->process().signal(SIGCONT);
  EXPECT_TRUE(keys_listed(20s)) << daemon_->out();
  EXPECT_FALSE(daemon_->events("DEBUG", "vemri_ble::btle", "").empty());
  stop_daemon();
}

// A stop while an attempt is connecting the phone or running the session handshake: the phone
// is disconnected before the daemon ends, and a connect still under way is given up.
TEST_F(WhatItStandsOn, AStopDuringAnAttemptLeavesThePhoneDisconnected) {
  const struct {
    const char* name;
    std::vector<std::string> phone;
    const char* log;
    const char* entry;
  } cases[] = {
      {"during the connect", {"--set", "connect_delay=4"}, "Events", R"("event": "connect")"},
      {"during the session handshake",
       {"--fault", "session_handshake.delay=4"},
       "Requests",
       R"("op": "session_handshake")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_.reset();
    start_simulator(c.phone);
    start_daemon();
    ASSERT_TRUE(eventually([&] {
      return simulator_->reply(c.log, {"phone1"}).find(c.entry) != std::string::npos;
    })) << daemon_->out();
    stop_daemon();
    // Past the phone's own delay: what it would have done by now, it did.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(simulator_->get("phone1.connected"), "false") << daemon_->out();
    daemon_.reset();
  }
}

// The bus and bluetoothd stop, as at the end of a session, and come back at the same address.
// Either may go first.
TEST_F(WhatItStandsOn, ABusThatComesBackIsFoundAgain) {
  start_daemon();
  for (const int gap : {0, 20, 50, 100, 200, 400, 800, -1}) {
    const bool bus_first = gap < 0;
    SCOPED_TRACE(bus_first ? "the bus first" : "bluetoothd first");
    ASSERT_TRUE(keys_listed(30s)) << daemon_->out();
    if (bus_first) bus_.stop();
    simulator_.reset();
    if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    bus_.stop();
    std::this_thread::sleep_for(3s);
    bus_.restart();
    start_simulator();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(keys_listed(20s)) << daemon_->out();
    std::cerr << "keys again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - back)
                     .count()
              << " ms after the bus came back\n";
  }
  stop_daemon();
}

// The bus goes as the daemon begins its first search, before the search has bluetoothd's event
// stream, and comes back with bluetoothd 3 s later: the keys are back as soon as after a bus
// that went later, not once the search has used up its own window on the closed connection.
TEST_F(WhatItStandsOn, ABusThatGoesAsTheDaemonStartsIsFoundAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_daemon();
    bus_.stop();
    simulator_.reset();
    std::this_thread::sleep_for(3s);
    bus_.restart();
    start_simulator();
    EXPECT_TRUE(keys_listed(10s)) << daemon_->out();
    stop_daemon();
  }
}

// Away for longer than the back-off has grown to (2, 4, 8, then 16 s between attempts): the bus
// is noticed as its socket appears, not at the next attempt. Nobody asks for the phone meanwhile
// (a client's request would start a search of its own).
TEST_F(WhatItStandsOn, ABusAwayLongerThanTheBackOffIsFoundAsItReturns) {
  start_daemon();
  ASSERT_TRUE(keys_listed(30s)) << daemon_->out();
  simulator_.reset();
  bus_.stop();
  std::this_thread::sleep_for(20s);
  bus_.restart();
  start_simulator();
  EXPECT_TRUE(eventually([&] { return link_up(); }, 6s)) << daemon_->out();
  stop_daemon();
}

// The order of a session's or a machine's end: the phone linked, dropped and linked again, then
// bluetoothd and the bus go and SIGTERM arrives. Driven many times with the machine kept busy,
// since the moment decides which call is in flight when the bus goes.
TEST_F(WhatItStandsOn, AStopAsBluetoothdAndTheBusGoAlwaysEnds) {
  std::vector<std::jthread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
    load.emplace_back([](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
      }
    });
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      bus_.restart();
      start_simulator();
    }
    start_daemon();
    ASSERT_TRUE(eventually([&] { return link_up(); })) << daemon_->out();
    ASSERT_TRUE(simulator_->call("WalkAway", {"phone1"}));
    ASSERT_TRUE(eventually([&] { return !link_up(); }));
    ASSERT_TRUE(simulator_->call("ComeBack", {"phone1"}));
    ASSERT_TRUE(eventually([&] { return link_up(); })) << daemon_->out();
    std::this_thread::sleep_for(400ms);
    // Close together, as a session's end signals every process of it: the daemon first, the
    // bus and bluetoothd while its stop is under way.
    const auto sent = std::chrono::steady_clock::now();
    daemon_->process().signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 2));
    bus_.process().signal(SIGTERM);
    simulator_->process().signal(SIGTERM);
    const auto status = daemon_->wait(kStopWithin);
    ASSERT_EQ(status, 0) << "stop took longer than " << kStopWithin.count() << " s";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopWithin);
    simulator_.reset();
    bus_.stop();
    if (HasFailure()) break;
    daemon_.reset();
  }
}

}  // namespace
