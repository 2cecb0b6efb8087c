// The phone in a crowded room, against a real bluetoothd on three virtual LE controllers: the
// workstation's, the phone's, and a third whose peripheral "other" plays a stranger, a decoy,
// an impostor or another user's phone. Other programs scan without a filter, another user's
// daemon searches on the same bluetoothd, an adapter is off or comes back under a new index, and
// the phone is away for minutes. Each scenario prints how long the agent took to serve the
// phone's keys. Runs inside the guest (tests/bluez/run-vm).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest.hpp"
#include "harness.hpp"
#include "phone.hpp"
#include "sshkey/testing/bytes.hpp"
#include "test_support/python_service.hpp"
#include "text/text.hpp"

namespace {

using namespace std::chrono_literals;
using bluez_guest::back_off_reaches;
using bluez_guest::kOtherDevice;
using bluez_guest::kOtherRadio;
using bluez_guest::kPhoneDevice;
using bluez_guest::kPhoneRadio;
using bluez_guest::kWorkstationRadio;
using bluez_guest::limits;
using bluez_guest::linked_last_through_the_workstation;
using bluez_guest::PairedGuest;
using bluez_guest::radio;
using Clock = std::chrono::steady_clock;

// A peripheral's event of a central connecting, in the simulator's event list.
constexpr std::string_view kConnected = R"("event": "connect")";

// The search's event of a candidate set aside for one that outranks it.
constexpr std::string_view kSetAside = "set aside for a better candidate";

// "other" as a phone of the app again, with a key of its own and no faults.
constexpr const char* kOrdinaryPart =
    R"({"gatt": "vemri", "uuids": ["6a4e3200-667b-11e3-949a-0800200c9a66"],
        "tx_flags": ["notify"], "static_private_key": null, "expected_workstation_key": null,
        "faults": null})";

// The events of the search that name the peripheral they are about: every connect it made.
constexpr std::string_view kConnectEvents[] = {
    "not a Vemri phone; trying another", "phone set-up failed; trying another",
    "connect failed; trying another",    "connect timed out; likely a rotated address",
    "not this workstation's phone",      "connected to the paired phone",
};

std::string power(const char* controller, bool on) {
  return std::string("power ") + controller + (on ? " on" : " off");
}

class CrowdedRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_ = PairedGuest::get();
    ASSERT_NE(guest_, nullptr);
    // Switched off and on, the third controller starts without anything a scenario before this
    // one left on it.
    ASSERT_TRUE(radio(power(kOtherRadio, false)));
    ASSERT_TRUE(radio(power(kOtherRadio, true)));
    linked_last_through_the_workstation(guest_->workstation(), kPhoneDevice);
    other_before_ = connects_of("other");
  }

  void TearDown() override {
    bluez_guest::bluetoothd_lived_through_the_scenario();
    // What the search did, failed or not: the times above are only worth what it shows.
    if (daemon_) {
      std::cout << "vemrid's search:\n";
      std::istringstream out(daemon_->out());
      for (std::string line; std::getline(out, line);) {
        if (line.find(" vemrid::link ") != std::string::npos ||
            line.find(" vemri_ble::btle ") != std::string::npos)
          std::cout << "  " << line << "\n";
      }
    }
    if (HasFailure()) {
      if (daemon_) std::cerr << "vemrid output:\n" << daemon_->out() << daemon_->err() << "\n";
      if (other_daemon_) std::cerr << "the other user's vemrid:\n" << other_daemon_->out() << "\n";
      std::cerr << "phones:\n" << phone().stderr_text() << "\n";
    }
    bluez_guest::stop(daemon_);
    bluez_guest::stop(other_daemon_);
    phone().call("WalkAway", {"other"});
    phone().call("Configure", {"other", kOrdinaryPart});
    phone().call("Configure", {"phone1", R"({"faults": null})"});
    if (phone_away_) phone_back();
    radio(power(kPhoneRadio, true));
    radio(power(kWorkstationRadio, true));
  }

  e2e::Simulator& phone() { return guest_->phone(); }

  // "other" takes this part (its settings) and comes into the room.
  void other_plays(const std::string& part) {
    ASSERT_TRUE(phone().call("Configure", {"other", part}));
    ASSERT_TRUE(phone().call("ComeBack", {"other"}));
  }
  void phone_away() {
    ASSERT_TRUE(phone().call("WalkAway", {"phone1"}));
    phone_away_ = true;
  }
  void phone_back() {
    ASSERT_TRUE(phone().call("ComeBack", {"phone1"}));
    phone_away_ = false;
  }

  void start_daemon() { daemon_.emplace(guest_->workstation(), PairedGuest::daemon_env()); }

  // How long from `since` until the agent served the phone's keys; none within the link limit.
  std::optional<Clock::duration> keys_since(Clock::time_point since) const {
    // The phone's keys are read once: under emulation reading them takes the simulator a second
    // or two, which each look would add to the daemon's time.
    const auto keys = guest_->phone_keys();
    if (!e2e::eventually([&] { return guest_->listed() == keys; }, limits().link))
      return std::nullopt;
    return Clock::now() - since;
  }
  // With the phone away, the daemon starts and meets "other" first; the phone comes back and is
  // linked; it goes and comes back once more, and the search leaves "other" alone then.
  void meets_other_first_then_links(std::string_view what, std::size_t meetings = 1) {
    phone_away();
    start_daemon();
    ASSERT_TRUE(
        e2e::eventually([&] { return connects_of("other") > other_before_; }, limits().link))
        << "the search never met " << what;
    const auto back = Clock::now();
    phone_back();
    const auto keys = keys_since(back);
    ASSERT_TRUE(keys) << guest_->listed();
    bluez_guest::report_time_to_keys(std::string(what) + ", from the phone's return", *keys);
    phone_away();
    ASSERT_TRUE(e2e::eventually([&] { return !guest_->linked(); }, limits().link));
    phone_back();
    EXPECT_TRUE(keys_since(Clock::now()));
    // A meeting cut short by the phone's return is no verdict on "other", which may then be met
    // again; one that ended in a verdict leaves it alone afterwards.
    EXPECT_LE(connects_of("other") - other_before_, meetings + set_asides_of(kOtherDevice));
  }

  // How many times the daemon's search set a try of the device aside for a better candidate.
  std::size_t set_asides_of(std::string_view device) const {
    std::size_t count = 0;
    for (const auto& line : daemon_->events("DEBUG", "vemri_ble::btle", kSetAside)) {
      const auto at = line.rest.find("peripheral=");
      if (at == std::string::npos) continue;
      const auto set_aside = line.rest.substr(at, line.rest.find(" better=") - at);
      if (set_aside.find(device) != std::string::npos) ++count;
    }
    return count;
  }

  // Waits until the daemon has asked "other" for a session handshake: its search is busy with it.
  bool asked_other_for_a_handshake() {
    return e2e::eventually(
        [&] {
          return phone().reply("Requests", {"other"}).find("session_handshake") !=
                 std::string::npos;
        },
        limits().link);
  }

  // How many times a central has connected to the simulator's peripheral, through any adapter.
  std::size_t connects_of(const std::string& peripheral) {
    const auto events = phone().reply("Events", {peripheral});
    std::size_t count = 0;
    for (auto at = events.find(kConnected); at != std::string::npos;
         at = events.find(kConnected, at + 1))
      ++count;
    return count;
  }

  // How many times the daemon's search connected to the device (its connect events name it).
  static std::size_t connects_to(const e2e::Daemon& daemon, std::string_view device) {
    std::size_t count = 0;
    for (const auto& line : daemon.log()) {
      if (line.rest.find(device) == std::string::npos) continue;
      for (const auto message : kConnectEvents) {
        if (line.rest.starts_with(message)) ++count;
      }
    }
    return count;
  }
  std::size_t log_count(std::string_view message) const {
    return daemon_->events("DEBUG", "vemrid::link", message).size() +
           daemon_->events("INFO", "vemrid::link", message).size();
  }

  PairedGuest* guest_ = nullptr;
  std::optional<e2e::Daemon> daemon_;
  std::optional<e2e::Daemon> other_daemon_;
  bool phone_away_ = false;
  std::size_t other_before_ = 0;  // connects to "other" before the scenario
};

// An open Bluetooth settings panel scans without a filter, and bluetoothd then reports every
// device to every client: a heart-rate sensor nearby is never connected, and the phone is found
// as soon as it is there.
TEST_F(CrowdedRoom, AnUnfilteredScanByAnotherProgramMakesNoStrangerACandidate) {
  other_plays(R"({"gatt": "heart_rate", "uuids": ["0000180d-0000-1000-8000-00805f9b34fb"]})");
  test_support::PythonService panel("tests/bluez/unfiltered-scan", {kWorkstationRadio},
                                    limits().startup);
  phone_away();
  start_daemon();
  // A whole search meets only the sensor.
  ASSERT_TRUE(daemon_->wait_for("DEBUG", "vemrid::link", "no phone yet", limits().link))
      << "the search never ended";
  const auto back = Clock::now();
  phone_back();
  const auto keys = keys_since(back);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys(
      "an unfiltered scan beside a heart-rate sensor, from the phone's return", *keys);
  EXPECT_EQ(connects_of("other"), other_before_);
}

// A peripheral that advertises our service but whose notifications cannot be subscribed to is
// skipped, and the search goes on to the phone beside it; later searches leave it alone.
TEST_F(CrowdedRoom, ADecoyThatCannotBeSetUpIsSkippedAndLeftAlone) {
  other_plays(R"({"tx_flags": ["read"]})");
  meets_other_first_then_links("a decoy that cannot be set up");
}

// Another phone of the app: it shows another static key, or it never answers the handshake.
// One that shows another key is never met again; one that never answers is left alone for half
// a minute at first (the paired phone's link may just have gone bad), so the second search may
// meet it once more.
struct Impostor {
  const char* name;
  const char* part;
  std::size_t meetings;
};

class Impostors : public CrowdedRoom, public ::testing::WithParamInterface<Impostor> {};

TEST_P(Impostors, AreTriedOnceAndLeftAloneAfterwards) {
  other_plays(GetParam().part);
  meets_other_first_then_links(std::string("an impostor that ") + GetParam().name,
                               GetParam().meetings);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Impostors,
    ::testing::Values(Impostor{"ShowsAnotherKey", "{}", 1},
                      Impostor{"NeverAnswers",
                               R"({"faults": {"session_handshake": {"silent": true}}})", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A peripheral that keeps sending frames that answer nothing holds a handshake only as long as
// a whole handshake may take, and the phone is linked afterwards.
TEST_F(CrowdedRoom, APeripheralThatChattersThroughTheHandshakeIsGivenUp) {
  other_plays(R"({"faults": {"session_handshake": {"chatter": 2}}})");
  phone_away();
  start_daemon();
  ASSERT_TRUE(asked_other_for_a_handshake())
      << "the search never reached the chattering peripheral";
  const auto back = Clock::now();
  phone_back();
  const auto keys = keys_since(back);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys(
      "a peripheral chattering through the handshake, from the phone's return", *keys);
}

// The phone switched off and on again while the search waits on the handshake of an impostor
// that answers nothing, a handshake that may take half a minute: the phone's return cuts that
// wait short, and its keys are served within 15 s of its power coming back.
TEST_F(CrowdedRoom, ThePhoneBackWhileTheSearchWaitsOnASilentImpostorIsLinkedAtOnce) {
  constexpr auto kPromise = 15s;
  start_daemon();
  ASSERT_TRUE(keys_since(Clock::now()));
  ASSERT_TRUE(phone().call("ClearLog", {"other"}));
  other_plays(R"({"faults": {"session_handshake": {"silent": true}}})");
  ASSERT_TRUE(radio(power(kPhoneRadio, false)));
  ASSERT_TRUE(asked_other_for_a_handshake()) << "the search never reached the impostor";
  const auto back = Clock::now();
  ASSERT_TRUE(radio(power(kPhoneRadio, true)));
  const auto keys = keys_since(back);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys(
      "the phone power-cycled while the search waited on a silent impostor, from its power back",
      *keys);
  EXPECT_LE(*keys, kPromise);
}

// Two users' daemons on one bluetoothd, each paired with a phone of its own. While the second
// user's phone is away, that user's daemon searches on, and leaves the first user's link alone:
// it neither disconnects nor connects to the first user's phone. (Both users linked at once
// would take two links made by the workstation's controller, which btvirt does not hold: the
// second one's peripheral never hears of it.)
TEST_F(CrowdedRoom, AnotherUsersDaemonLeavesThisUsersLinkAlone) {
  const e2e::Workstation other_user;
  const auto identity = other_user.store().identity();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(
      phone().call("Configure", {"other", R"({"expected_workstation_key": ")" +
                                              text::hex(identity->public_key()) + R"("})"}));
  other_user.pair({sshkey::testing::hex(phone().get("other.static_public_key")),
                   sshkey::testing::hex(phone().get("other.signing_public_key")), "other",
                   1'700'000'000});
  linked_last_through_the_workstation(other_user, kOtherDevice);
  const auto started = Clock::now();
  start_daemon();
  const auto keys = keys_since(started);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys("beside another user's daemon, from the start", *keys);
  const auto connects_before = connects_of("phone1");

  other_daemon_.emplace(other_user, PairedGuest::daemon_env());
  ASSERT_TRUE(e2e::eventually(
      [&] { return other_daemon_->events("DEBUG", "vemrid::link", "no phone yet").size() >= 2; },
      limits().link))
      << other_daemon_->out();
  EXPECT_EQ(log_count("link to the phone dropped; reconnecting"), 0u);
  EXPECT_TRUE(guest_->linked());
  EXPECT_TRUE(guest_->serves_phone_keys());
  EXPECT_EQ(connects_of("phone1"), connects_before);
  EXPECT_EQ(connects_to(*other_daemon_, kPhoneDevice), 0u);
  for (const auto& line : other_daemon_->log()) {
    EXPECT_FALSE(line.rest.find(kPhoneDevice) != std::string::npos &&
                 line.rest.starts_with("phone still connected from before"))
        << line.rest;
  }
}

// The phone away for minutes: the back-off has grown, but the phone is looked for again as soon
// as it is back, not when the back-off is over.
TEST_F(CrowdedRoom, ThePhoneBackAfterALongAbsenceIsLookedForAtOnce) {
  start_daemon();
  ASSERT_TRUE(keys_since(Clock::now()));
  phone_away();
  const auto grown = [&] {
    for (const auto& line : daemon_->events("DEBUG", "vemrid::link", "no phone yet")) {
      if (line.rest.find("backoff_secs=32") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(e2e::eventually(grown, back_off_reaches(32s))) << "the back-off never grew";
  const auto early_before = log_count("searching again before the back-off is over");
  const auto back = Clock::now();
  phone_back();
  const auto keys = keys_since(back);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys("the phone back while the back-off was at 32 s", *keys);
  EXPECT_GT(log_count("searching again before the back-off is over"), early_before);
}

// A laptop's first adapter is switched off while another one reaches the phone; later the
// controllers go and come back.
TEST_F(CrowdedRoom, AnotherPoweredAdapterIsUsedWhenTheFirstIsOff) {
  ASSERT_TRUE(radio(power(kWorkstationRadio, false)));
  const auto started = Clock::now();
  start_daemon();
  const auto keys = keys_since(started);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys("the first adapter off and a second one on, from the start",
                                   *keys);
}

TEST_F(CrowdedRoom, ControllersThatGoAndComeBackAreUsedAgain) {
  ASSERT_TRUE(radio(power(kOtherRadio, false)));
  start_daemon();
  ASSERT_TRUE(keys_since(Clock::now()));
  ASSERT_TRUE(radio("replug"));
  const auto replugged = Clock::now();
  const auto keys = keys_since(replugged);
  ASSERT_TRUE(keys) << guest_->listed();
  bluez_guest::report_time_to_keys("the controllers plugged in again, from their return", *keys);
}

}  // namespace
