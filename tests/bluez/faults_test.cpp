// A short fault run against the real bluetoothd: bluetoothd stopped and started again, the phone
// walking away and coming back, vemrid stopped and started, while clients list and sign and
// vemri-cli asks; every invariant of the fault run (tests/fault) holds, within the guest's
// limits. VEMRI_BLUEZ_FAULT_SEED replays a seed; VEMRI_BLUEZ_FAULT_SECONDS (default 60) is the
// length of the schedule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bluetooth.hpp"
#include "guest.hpp"
#include "runner.hpp"
#include "sshkey/testing/bytes.hpp"

namespace {

using bluez_guest::limits;
using bluez_guest::PairedGuest;
using fault::Action;

// The guest's bluetoothd, stopped and started by the radio script, and the phone served through
// it. It is never frozen and its bus stays; the phone's walk-aways are the served phone's own.
class GuestBluetooth final : public fault::Bluetooth {
 public:
  explicit GuestBluetooth(e2e::Simulator& phone) : phone_(phone) {
    for (int i = 0;; ++i) {
      const std::string key = "phone1.key." + std::to_string(i) + ".";
      const auto blob = phone.get(key + "blob_hex");
      if (blob.empty()) break;
      if (phone.get(key + "deleted") == "true") continue;
      keys_.push_back({phone.get(key + "comment"), sshkey::testing::hex(blob),
                       phone.get(key + "algorithm") == "rsa"});
    }
  }

  bool offers(Action action) const override {
    switch (action) {
      case Action::burst:
      case Action::cli:
      case Action::walk_away:
      case Action::come_back:
      case Action::kill_bluez:
      case Action::start_bluez:
      case Action::stop_daemon:
      case Action::start_daemon:
      case Action::checkpoint: return true;
      default: return false;
    }
  }
  const std::vector<fault::PhoneKey>& keys() const override { return keys_; }
  bool call(const std::string& method, const std::vector<std::string>& args) override {
    // A served phone registers again at a ComeBack: only one that is away comes back.
    if (method == "WalkAway" || method == "ComeBack") {
      const bool leaving = method == "WalkAway";
      if (away_ == leaving) return true;
      away_ = leaving;
    }
    return phone_.call(method, args);
  }

  bool running() const override { return running_; }
  bool frozen() const override { return false; }
  void freeze() override {}
  void thaw() override {}
  void kill() override { running_ = !bluez_guest::radio("stop-bluetoothd"); }
  // As a simulated bluetoothd that starts again: with the phone in range.
  void start() override {
    running_ = bluez_guest::radio("start-bluetoothd");
    call("ComeBack", {"phone1"});
  }

  bool bus_running() const override { return true; }
  void stop_bus() override {}
  void start_bus() override {}

 private:
  e2e::Simulator& phone_;
  std::vector<fault::PhoneKey> keys_;
  bool running_ = true;
  bool away_ = false;
};

std::uint64_t seed() {
  if (const char* text = std::getenv("VEMRI_BLUEZ_FAULT_SEED"); text && *text) {
    return std::stoull(text);
  }
  std::random_device fresh;
  return (std::uint64_t{fresh()} << 32) | fresh();
}

int schedule_seconds() {
  const char* text = std::getenv("VEMRI_BLUEZ_FAULT_SECONDS");
  return text && *text ? std::atoi(text) : 60;
}

TEST(RandomFaults, EveryInvariantHoldsWhileBluetoothdAndThePhoneComeAndGo) {
  auto* guest = PairedGuest::get();
  ASSERT_NE(guest, nullptr);
  const auto run_seed = seed();
  const int seconds = schedule_seconds();
  GuestBluetooth bluetooth(guest->phone());
  const auto steps =
      fault::schedule(run_seed, seconds, [&](Action action) { return bluetooth.offers(action); });
  std::cout << "fault run in the guest: seed " << run_seed << ", " << seconds << " s, "
            << steps.size() << " steps" << std::endl;
  bluez_guest::linked_last_through_the_workstation(guest->workstation(), bluez_guest::kPhoneDevice);
  // The guest's whole log at DEBUG, but for a line per client.
  fault::Vemrid vemrid(
      guest->workstation(),
      {{"VEMRI_LOG", "debug,vemrid=info,vemrid::link=debug,vemrid::control=info"}});
  // Under emulation everything is slower: the guest's own limits stand in for the machine's.
  const fault::Tolerance tolerance{.margin = limits().prompt,
                                   .stop = limits().prompt,
                                   .recovery = limits().link,
                                   .setup = limits().link};
  fault::Journal journal(run_seed, "VEMRI_BLUEZ_FAULT_SEED=" + std::to_string(run_seed) +
                                       " VEMRI_BLUEZ_FAULT_SECONDS=" + std::to_string(seconds) +
                                       " ctest -L bluez");
  fault::run(steps, journal, guest->workstation(), bluetooth, vemrid, tolerance);
  std::ostringstream report;
  if (journal.failed()) {
    journal.report(report);
    ADD_FAILURE() << report.str();
  } else {
    journal.summary(std::cout);
  }
}

}  // namespace
