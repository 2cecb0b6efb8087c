// The Bluetooth LE transport and the phone client against the phone simulator on a private
// bus. Every test runs on an io_context that must run dry: a task or bus connection left
// behind by a released transport would keep the test from returning.

#include "vemri_ble/btle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <fstream>
#include <map>

#include "async/runtime.hpp"
#include "async/timeout.hpp"
#include "dbus/connection.hpp"
#include "dbus/message.hpp"
#include "log/log.hpp"
#include "sshkey/testing/bytes.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_ble/client.hpp"
#include "vemri_ble/radio.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_ble/testing/simulator.hpp"
#include "vemri_core/testing/expect.hpp"
#include "vemri_crypto/metadata.hpp"
#include "vemri_crypto/verify.hpp"
#include "vemri_protocol/framing.hpp"

namespace {

namespace asio = boost::asio;
using sshkey::testing::from_hex;
using sshkey::testing::to_bytes;
using namespace std::chrono_literals;
using asio::awaitable;
using vemri_agent::phone::SignRequest;
using vemri_ble::btle::BleTransport;
using vemri_ble::client::TransportPhoneClient;
using vemri_ble::search_policy::SearchTimings;
using vemri_ble::testing::simulator_control;
using vemri_core::Bytes;
using vemri_core::SignatureAlgorithm;
using vemri_core::testing::outcome;

constexpr const char* kPhone1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kPhone2 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
const std::vector<std::string> kNone;

// The test body on two runtime threads, on a strand of its own as every task of the daemon.
template <typename Make>
auto on_runtime(Make make) {
  return async::block_on(make(), 2);
}

vemri_crypto::session::StaticIdentity generated_identity() {
  auto identity = vemri_crypto::session::StaticIdentity::generate();
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

// The connections on the bus (their unique names), the one that asks included.
awaitable<std::size_t> bus_connections() {
  auto connection = co_await dbus::Connection::open_system();
  EXPECT_TRUE(connection);
  if (!connection) co_return 0;
  auto call = dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "ListNames")
                  .value();
  auto reply = co_await (*connection)->call(std::move(call), vemri_ble::testing::kCallDeadline);
  EXPECT_TRUE(reply);
  if (!reply) co_return 0;
  auto names = reply->read<std::vector<std::string>>();
  EXPECT_TRUE(names);
  if (!names) co_return 0;
  co_return std::ranges::count_if(std::get<0>(*names),
                                  [](const std::string& name) { return name.starts_with(':'); });
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// A signal as BlueZ would send it, but from another client of the bus and addressed to the
// destination alone: the bus delivers it whatever the destination's match rules say.
dbus::Message forged(const std::string& destination, const std::string& path,
                     std::string_view interface, std::string_view member) {
  auto m = dbus::Message::signal(path, interface, member).value();
  EXPECT_TRUE(dbus_message_set_destination(m.get(), destination.c_str()));
  return m;
}

dbus::Message forged_change(const std::string& destination, const std::string& path,
                            const std::string& interface, const dbus::PropertyMap& changed) {
  auto m = forged(destination, path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
  EXPECT_TRUE(m.append(interface, changed, std::vector<std::string>{}));
  return m;
}

// The unique bus name of the client that started the simulator's first discovery.
std::string discovering_client(std::string_view events) {
  const std::string_view key = "\"client\": \"";
  const auto at = events.find(key, events.find("\"event\": \"start_discovery\""));
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  return std::string(events.substr(start, events.find('"', start) - start));
}

class BtleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = std::make_unique<test_support::PrivateBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }
  void TearDown() override { simulator_.reset(); }

  void simulate(std::vector<std::string> args, std::string_view config = {}) {
    args.push_back("--info-flat");
    args.push_back((dir_.path() / "info.txt").string());
    if (!config.empty()) {
      const auto path = dir_.path() / "config.json";
      std::ofstream(path) << config;
      args.push_back("--config");
      args.push_back(path.string());
    }
    simulator_ = std::make_unique<test_support::PhoneSimulator>(args);
  }

  std::string info(std::string_view key) const {
    return vemri_ble::testing::simulator_info(dir_.path() / "info.txt", key);
  }

  Bytes phone_key() const { return from_hex(info("phone1.static_public_key")).value_or(Bytes{}); }

  // connect_excluding's outcome text.
  std::string connect_outcome(std::chrono::milliseconds window,
                              const std::vector<std::string>& excluded = kNone) {
    return on_runtime([&]() -> awaitable<std::string> {
      auto transport = co_await BleTransport::connect_excluding(window, excluded, fast_);
      co_return outcome(transport);
    });
  }

  struct Paired {
    std::shared_ptr<BleTransport> transport;
    std::shared_ptr<TransportPhoneClient> client;
  };

  // A link to the first phone found and a client paired with it over that link; the test
  // fails where either cannot be had.
  awaitable<std::optional<Paired>> paired(vemri_ble::client::Timeouts timeouts = {}) {
    auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_);
    EXPECT_TRUE(transport) << outcome(transport);
    if (!transport) co_return std::nullopt;
    auto client = co_await TransportPhoneClient::connect_paired(*transport, workstation_,
                                                                phone_key(), timeouts);
    EXPECT_TRUE(client) << outcome(client);
    if (!client) co_return std::nullopt;
    co_return Paired{std::move(*transport), std::move(*client)};
  }

  static inline std::unique_ptr<test_support::PrivateBus> bus_;
  std::unique_ptr<test_support::PhoneSimulator> simulator_;
  test_support::TempDir dir_;
  logging::Capture log_;
  vemri_crypto::session::StaticIdentity workstation_ = generated_identity();
  SearchTimings fast_{.connect_limit = 1s,
                      .discovery_tries = 5,
                      .discovery_pause = 50ms,
                      .discovery_wait = 300ms,
                      .scan_retry_pause = 50ms,
                      .fallback_delay = 300ms};
};

TEST_F(BtleTest, EveryOperationEndToEndWithSignaturesThatVerify) {
  simulate({});
  const auto signing_key = from_hex(info("phone1.signing_public_key")).value_or(Bytes{});
  on_runtime([&]() -> awaitable<void> {
    auto link = co_await paired();
    CO_ASSERT(link);
    EXPECT_EQ(link->transport->peer_id(), kPhone1);
    EXPECT_EQ(link->transport->fragment_size(),
              178u);  // the simulator's MTU of 185, less the room kept
    auto& phone = *link->client;

    auto keys = co_await phone.list_identities();
    CO_ASSERT(keys && keys->size() == 2);
    const Bytes data = to_bytes("session id and user-auth request");
    for (const auto& key : *keys) {
      const auto algorithm =
          key.algorithm.is_rsa() ? SignatureAlgorithm::RsaSha2_512 : SignatureAlgorithm::SshEd25519;
      SignRequest request{key.key_id, key.public_key, data, to_bytes("binding"), algorithm};
      auto signature = co_await phone.sign(std::move(request));
      CO_ASSERT(signature);
      EXPECT_TRUE(
          vemri_crypto::verify::verify_agent_signature(key.public_key, algorithm, data, *signature))
          << key.comment;
    }

    auto grant = co_await phone.authorize_window(5);
    CO_ASSERT(grant);
    EXPECT_EQ(grant->description, "signing allowed for 5 minutes");
    EXPECT_GT(grant->expires, static_cast<std::uint64_t>(std::time(nullptr)));
    auto active = co_await phone.active_window();
    CO_ASSERT(active);
    EXPECT_EQ(active->value_or("none"), "signing allowed for 5 minutes");

    auto generated = co_await phone.generate_key("ed25519", 0, "made on the phone");
    CO_ASSERT(generated);
    EXPECT_EQ(generated->name, "made on the phone");
    EXPECT_EQ(generated->algorithm, vemri_core::KeyAlgorithm::ed25519());
    SignRequest with_new{
        {"phone-2"}, generated->public_key, data, std::nullopt, SignatureAlgorithm::SshEd25519};
    auto signature = co_await phone.sign(std::move(with_new));
    CO_ASSERT(signature);
    EXPECT_TRUE(vemri_crypto::verify::verify_agent_signature(
        generated->public_key, SignatureAlgorithm::SshEd25519, data, *signature));

    auto bundle = co_await phone.fetch_metadata();
    CO_ASSERT(bundle);
    auto metadata = vemri_crypto::metadata::MetadataBundle::verify(*bundle, signing_key);
    CO_ASSERT(metadata);
    EXPECT_EQ(metadata->records.size(), 3u);
    EXPECT_EQ(metadata->records.back().public_key, generated->public_key);

    co_await link->transport->disconnect();
  });
}

TEST_F(BtleTest, AReleasedTransportLeavesNoBusConnectionBehind) {
  simulate({});
  on_runtime([&]() -> awaitable<void> {
    const auto before = co_await bus_connections();
    auto link = co_await paired();
    CO_ASSERT(link);
    EXPECT_EQ(co_await bus_connections(), before + 1);
    // The client's reader holds the transport too; dropping the client aborts it.
    link.reset();
    co_await async::sleep(200ms);
    EXPECT_EQ(co_await bus_connections(), before);
  });
}

TEST_F(BtleTest, FindsAPeripheralSeenOnlyInUpdatedEvents) {
  simulate({"--set", "advertise=updated"});
  EXPECT_EQ(connect_outcome(10s), "ok");
}

TEST_F(BtleTest, NoAdapterFailsAtOnce) {
  simulate({}, R"({"adapter": {"present": false}})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_outcome(10s), "protocol violation: no bluetooth adapter");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A search that cannot use the radio says why in the user's words from what it learned itself,
// the same words a fresh look at the radio gives.
TEST_F(BtleTest, ASearchThatCannotUseTheRadioSaysWhyFromWhatItLearned) {
  struct Case {
    const char* name;
    const char* config;  // of the simulator; none: no bluetoothd on the bus at all
    const char* problem;
  } const cases[] = {
      {"no adapter", R"({"adapter": {"present": false}})", "no bluetooth adapter"},
      {"the adapter off", R"({"adapter": {"powered": false}})", "the bluetooth adapter is off"},
      {"no bluetoothd", nullptr, "bluetoothd is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config != nullptr) simulate({}, c.config);
    on_runtime([&]() -> awaitable<void> {
      auto search = co_await BleTransport::connect_excluding(5s, kNone, fast_);
      CO_ASSERT(!search);
      EXPECT_EQ(vemri_ble::radio::problem(search.error()), c.problem) << search.error().cause();
      EXPECT_EQ(co_await vemri_ble::radio::problem(), c.problem);
    });
    // A search that only found no phone is no problem of the radio's.
    EXPECT_EQ(vemri_ble::radio::problem(vemri_core::Error::phone_unavailable()), std::nullopt);
    simulator_.reset();
  }
}

TEST_F(BtleTest, SearchesThatFindNothingEndWithTheWindowAndLogNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* config;
  } const cases[] = {
      {"no phone nearby", {"--set", "advertise=none"}, ""},
      {"scanning cannot start", {}, R"({"adapter": {"start_discovery_fails": true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulate(c.args, c.config);
    log_.clear();
    const auto failure = on_runtime([&]() -> awaitable<vemri_core::Error> {
      auto transport = co_await BleTransport::connect_excluding(600ms, kNone, fast_);
      co_return transport ? vemri_core::Error::protocol("connected") : transport.error();
    });
    EXPECT_EQ(failure.display(), "phone unavailable");
    // A refused scan is retried without a word; why it was refused goes with the search's
    // failure, for whoever reports that.
    EXPECT_TRUE(log_.events().empty());
    EXPECT_EQ(failure.cause(), std::string_view(c.config).empty()
                                   ? ""
                                   : "protocol violation: cannot start scanning "
                                     "(org.bluez.Error.Failed: Operation failed)");
    simulator_.reset();
  }
}

TEST_F(BtleTest, ASearchEndsWhenTheBusGoesAwayRatherThanRetryingOnItsClosedConnection) {
  // Its session's connection stays closed, also once a bus is back: only a new search, with a
  // connection of its own, can find the phone then.
  simulate({"--set", "advertise=none"});
  const auto start = std::chrono::steady_clock::now();
  const auto ended = on_runtime([&]() -> awaitable<std::string> {
    auto bus_goes = [&]() -> awaitable<void> {
      co_await async::sleep(300ms);
      bus_->stop();
    };
    using namespace asio::experimental::awaitable_operators;
    co_return outcome(co_await (BleTransport::connect_excluding(20s, kNone, fast_) && bus_goes()));
  });
  EXPECT_EQ(ended, "protocol violation: cannot open the bluetooth event stream");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  simulator_.reset();
  bus_->restart();
}

TEST_F(BtleTest, ExcludedPeripheralsAreNeverConnected) {
  simulate({"--peripherals", "2"});
  on_runtime([&]() -> awaitable<void> {
    const std::vector<std::string> excluded = {kPhone1};
    auto transport = co_await BleTransport::connect_excluding(10s, excluded, fast_);
    CO_ASSERT(transport);
    EXPECT_EQ((*transport)->peer_id(), kPhone2);
    EXPECT_EQ(excluded, std::vector<std::string>{kPhone1});
    EXPECT_EQ(co_await simulator_control("Get", "phone1.connects"), "0");
  });
  EXPECT_EQ(connect_outcome(600ms, {kPhone1, kPhone2}), "phone unavailable");
}

TEST_F(BtleTest, AFailedConnectSkipsThatPeripheralAndTriesAnother) {
  simulate({}, R"({"peripherals": [
      {"connect_fails": "radio jammed", "advertise_delay": 0.1},
      {"advertise_delay": 1.0}]})");
  on_runtime([&]() -> awaitable<void> {
    auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_);
    CO_ASSERT(transport);
    EXPECT_EQ((*transport)->peer_id(), kPhone2);
  });
  const auto failed = log_.find("connect failed; trying another", logging::Level::Debug);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "vemri_ble::btle");
  EXPECT_EQ(*failed[0].field("peripheral"), kPhone1);
  EXPECT_NE(failed[0].field("error")->find("radio jammed"), std::string::npos);
}

TEST_F(BtleTest, AConnectBeyondItsLimitIsGivenUpForThisSearchOnly) {
  simulate({"--set", "connect_delay=3"});
  fast_.connect_limit = 400ms;
  EXPECT_EQ(connect_outcome(1s), "phone unavailable");
  const auto timed_out =
      log_.find("connect timed out; likely a rotated address", logging::Level::Debug);
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(*timed_out[0].field("peripheral"), kPhone1);
  // A later search tries it again.
  log_.clear();
  EXPECT_EQ(connect_outcome(1s), "phone unavailable");
  EXPECT_EQ(log_.count("connect timed out; likely a rotated address"), 1u);
}

// bluetoothd keeps a known device's UUIDs at its GATT cache; the filtered scan still reports
// the device when it advertises the service.
TEST_F(BtleTest, FindsAKnownPhoneWhoseCachedServicesLackOurs) {
  simulate({"--set", "advertise=present", "--set",
            R"(cached_uuids=["00001800-0000-1000-8000-00805f9b34fb",)"
            R"("00001801-0000-1000-8000-00805f9b34fb","0000180a-0000-1000-8000-00805f9b34fb"])"});
  EXPECT_EQ(connect_outcome(3s), "ok");
}

// The pairing command, or a run that was killed, leaves the phone connected; a connected phone
// does not advertise, so only the connection itself shows it. The phone's app still holds the
// old link's state, so a link of this process's own is made afresh: disconnected, then
// connected again, and so is the paired phone's when the record of the link is gone. Another
// account's daemon on the same bluetoothd holds its own phone's link that way too, and that one
// is never touched.
TEST_F(BtleTest, APhoneLeftConnectedIsConnectedAfreshOnlyWhenTheLinkIsOurs) {
  simulate({"--set", "advertise=present"});
  on_runtime([&]() -> awaitable<void> {
    auto ours = std::make_shared<vemri_ble::search_memory::SearchMemory>(
        co_await asio::this_coro::executor);
    auto first = co_await BleTransport::connect_excluding(3s, kNone, fast_, ours);
    CO_ASSERT(first);
    first->reset();  // released, not disconnected: the memory still holds it
    EXPECT_TRUE(ours->holds(kPhone1));

    const auto theirs = std::make_shared<vemri_ble::search_memory::SearchMemory>(
        co_await asio::this_coro::executor);
    EXPECT_EQ(outcome(co_await BleTransport::connect_excluding(1s, kNone, fast_, theirs)),
              "phone unavailable");
    auto events = co_await simulator_control("Events", "phone1");
    EXPECT_EQ(occurrences(events, "\"event\": \"disconnect\""), 0u) << events;

    auto second = co_await BleTransport::connect_excluding(5s, kNone, fast_, ours);
    CO_ASSERT(second);
    events = co_await simulator_control("Events", "phone1");
    EXPECT_EQ(occurrences(events, "\"event\": \"connect\""), 2u) << events;
    EXPECT_EQ(occurrences(events, "\"event\": \"disconnect\""), 1u) << events;

    // A run that was killed, its record of held links gone: the paired phone's link is taken
    // over all the same.
    second->reset();
    const auto killed = std::make_shared<vemri_ble::search_memory::SearchMemory>(
        co_await asio::this_coro::executor);
    killed->linked(kPhone1);
    EXPECT_EQ(outcome(co_await BleTransport::connect_excluding(5s, kNone, fast_, killed)), "ok");
    events = co_await simulator_control("Events", "phone1");
    EXPECT_EQ(occurrences(events, "\"event\": \"connect\""), 3u) << events;
    EXPECT_EQ(occurrences(events, "\"event\": \"disconnect\""), 2u) << events;
  });
}

// Another program scans without a filter (an open Bluetooth settings panel): bluetoothd then
// reports every device to every client. A device that does not offer our service is never
// connected, whether the phone is there or not.
TEST_F(BtleTest, AnUnfilteredScanByAnotherProgramMakesNoStrangerACandidate) {
  simulate({}, R"({"peripherals": [
      {"uuids": ["0000180d-0000-1000-8000-00805f9b34fb"], "advertise_delay": 0.1},
      {"advertise": "none"}]})");
  on_runtime([&]() -> awaitable<void> {
    auto panel = co_await dbus::Connection::open_system();
    CO_ASSERT(panel);
    auto scan = dbus::Message::method_call("org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1",
                                           "StartDiscovery")
                    .value();
    CO_ASSERT(co_await (*panel)->call(std::move(scan), vemri_ble::testing::kCallDeadline));
    EXPECT_EQ(outcome(co_await BleTransport::connect_excluding(1500ms, kNone, fast_)),
              "phone unavailable");
    co_await simulator_control("Configure", "phone2", R"({"advertise": "discovered"})");
    auto transport = co_await BleTransport::connect_excluding(5s, kNone, fast_);
    CO_ASSERT(transport);
    EXPECT_EQ((*transport)->peer_id(), kPhone2);
    EXPECT_EQ(co_await simulator_control("Get", "phone1.connects"), "0");
  });
}

// The paired phone reported while a peripheral that only lists our service is being connected
// or set up: that one is set aside at once, however long its step would take, and the phone is
// connected. It did nothing wrong: the memory does not avoid it.
TEST_F(BtleTest, ThePairedPhoneReportedMidwayOutranksThePeripheralBeingTried) {
  struct Case {
    const char* step;
    const char* slow;    // phone1's setting that holds that step
    const char* let_go;  // the simulator's event of phone1 let go
  } const cases[] = {
      {"its connect", R"("connect_delay": 30)", R"("event": "connect_cancelled")"},
      {"its set-up", R"("services_resolved": false)", R"("event": "disconnect")"},
  };
  fast_.connect_limit = 60s;
  fast_.discovery_wait = 10s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    simulate({}, std::string(R"({"peripherals": [{"advertise_delay": 0.1, )") + c.slow +
                     R"(}, {"advertise_delay": 1.5}]})");
    log_.clear();
    on_runtime([&]() -> awaitable<void> {
      auto memory = std::make_shared<vemri_ble::search_memory::SearchMemory>(
          co_await asio::this_coro::executor);
      memory->linked(kPhone2);
      auto transport = co_await BleTransport::connect_excluding(60s, kNone, fast_, memory);
      CO_ASSERT(transport);
      EXPECT_EQ((*transport)->peer_id(), kPhone2);
      const auto events = co_await simulator_control("Events", "phone1");
      EXPECT_EQ(occurrences(events, R"("event": "connect")"), 1u) << events;
      EXPECT_EQ(occurrences(events, c.let_go), 1u) << events;
      EXPECT_FALSE(memory->avoided(kPhone1, std::chrono::steady_clock::now()));
      EXPECT_FALSE(memory->holds(kPhone1));
    });
    const auto set_aside = log_.find("set aside for a better candidate", logging::Level::Debug);
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(*set_aside[0].field("peripheral"), kPhone1);
    EXPECT_EQ(*set_aside[0].field("better"), kPhone2);
    simulator_.reset();
  }
}

// The candidate that outranked a try the search had handed on (the daemon's handshake) is tried
// first by the next search, before any report of it comes, while that report is fresh and as
// long as the search may try it; it is handed on once.
TEST_F(BtleTest, TheNextSearchTriesFirstTheCandidateThatOutrankedTheLastTry) {
  simulate({}, R"({"peripherals": [{"advertise": "none"},
                                   {"advertise": "present", "advertise_delay": 60}]})");
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration age;
    std::vector<std::string> excluded;
    const char* outcome;
  } const cases[] = {
      {"fresh", 0s, {}, "ok"},
      {"stale", vemri_ble::search_policy::kOutrankerFresh + 1s, {}, "phone unavailable"},
      {"excluded", 0s, {kPhone2}, "phone unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_runtime([&]() -> awaitable<void> {
      auto memory = std::make_shared<vemri_ble::search_memory::SearchMemory>(
          co_await asio::this_coro::executor);
      memory->linked(kPhone2);
      memory->outranked_by({kPhone2, vemri_ble::search_policy::Rank::Paired,
                            std::chrono::steady_clock::now() - c.age});
      auto transport = co_await BleTransport::connect_excluding(1500ms, c.excluded, fast_, memory);
      EXPECT_EQ(outcome(transport), c.outcome);
      if (transport) {
        EXPECT_EQ((*transport)->peer_id(), kPhone2);
        co_await (*transport)->disconnect();
      }
      EXPECT_FALSE(memory->take_outranker());
    });
  }
}

// A known device whose cached services lack ours may be the phone; one that lists our service
// is tried first all the same.
TEST_F(BtleTest, APeripheralThatListsOurServiceComesBeforeOneThatOnlyMightBeThePhone) {
  simulate({}, R"({"peripherals": [
      {"advertise": "present", "advertise_delay": 0.1,
       "cached_uuids": ["00001800-0000-1000-8000-00805f9b34fb"]},
      {"advertise_delay": 0.2}]})");
  fast_.fallback_delay = 2s;
  on_runtime([&]() -> awaitable<void> {
    auto transport = co_await BleTransport::connect_excluding(5s, kNone, fast_);
    CO_ASSERT(transport);
    EXPECT_EQ((*transport)->peer_id(), kPhone2);
    EXPECT_EQ(co_await simulator_control("Get", "phone1.connects"), "0");
  });
}

TEST_F(BtleTest, APeripheralWithoutTheCharacteristicsIsDisconnectedAndSkipped) {
  struct Case {
    const char* setting;
    const char* missing;
  } const cases[] = {
      {"missing_rx", "phone is missing the Vemri RX characteristic"},
      {"missing_tx", "phone is missing the Vemri TX characteristic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    simulate({}, std::string(R"({"peripherals": [{"advertise_delay": 0.1, ")") + c.setting +
                     R"(": true}, {"advertise_delay": 1.0}]})");
    log_.clear();
    on_runtime([&]() -> awaitable<void> {
      auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_);
      CO_ASSERT(transport);
      EXPECT_EQ((*transport)->peer_id(), kPhone2);
      const auto events = co_await simulator_control("Events", "phone1");
      EXPECT_EQ(occurrences(events, "\"event\": \"connect\""), 1u) << events;
      EXPECT_EQ(occurrences(events, "\"event\": \"disconnect\""), 1u) << events;
    });
    const auto skipped = log_.find("not a Vemri phone; trying another", logging::Level::Debug);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].target, "vemri_ble::btle");
    EXPECT_EQ(*skipped[0].field("peripheral"), kPhone1);
    EXPECT_EQ(*skipped[0].field("error"), c.missing);
    simulator_.reset();
  }
}

// Bluetooth switched off: the search fails at once and says so; the watch the daemon keeps
// meanwhile ends as soon as the power comes back, and the next search finds the phone.
TEST_F(BtleTest, AnAdapterThatIsOffFailsTheSearchAtOnceAndItsPowerEndsTheWatch) {
  simulate({}, R"({"adapter": {"powered": false}})");
  on_runtime([&]() -> awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto off = co_await BleTransport::connect_excluding(5s, kNone, fast_);
    EXPECT_EQ(outcome(off), "protocol violation: bluetooth adapter is off");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(co_await vemri_ble::radio::problem(), "the bluetooth adapter is off");

    const auto power_on_later = []() -> awaitable<void> {
      co_await async::sleep(500ms);
      auto connection = co_await dbus::Connection::open_system();
      CO_ASSERT(connection);
      auto set = dbus::Message::method_call("org.bluez", "/org/bluez/hci0",
                                            "org.freedesktop.DBus.Properties", "Set")
                     .value();
      EXPECT_TRUE(set.append("org.bluez.Adapter1", "Powered", dbus::Variant(true)));
      EXPECT_TRUE(co_await (*connection)->call(std::move(set), vemri_ble::testing::kCallDeadline));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    const vemri_ble::search_memory::SearchMemory memory(co_await asio::this_coro::executor);
    EXPECT_EQ(vemri_ble::radio::problem(off.error()), "the bluetooth adapter is off");
    const auto watched = std::chrono::steady_clock::now();
    const bool changed = co_await (vemri_ble::radio::watch(30s, memory, true) && power_on_later());
    EXPECT_TRUE(changed);
    EXPECT_LT(std::chrono::steady_clock::now() - watched, 10s);
    EXPECT_EQ(co_await vemri_ble::radio::problem(), std::nullopt);

    // Switched on before the watch began, after the search that found it off: the watch ends
    // at once, rather than at the end of the back-off. After a search that merely found no
    // phone (here one the memory leaves alone), a radio that can be used is no change.
    vemri_ble::search_memory::SearchMemory avoiding(co_await asio::this_coro::executor);
    avoiding.failed(kPhone1, vemri_ble::search_memory::Outcome::Impostor,
                    std::chrono::steady_clock::now());
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await vemri_ble::radio::watch(20s, avoiding, true));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
    EXPECT_FALSE(co_await vemri_ble::radio::watch(2s, avoiding, false));

    EXPECT_EQ(outcome(co_await BleTransport::connect_excluding(5s, kNone, fast_)), "ok");
  });
}

// Another client of the system bus sends "BlueZ" signals straight to the transport's
// connection: a notification on TX, the device disconnected, its object removed, a flood.
// None of them reaches the link.
TEST_F(BtleTest, SignalsForgedByAnotherBusClientLeaveTheLinkAlone) {
  simulate({});
  const std::string tx = std::string(kPhone1) + "/service0001/char0004";
  on_runtime([&]() -> awaitable<void> {
    auto link = co_await paired({.quick = 3s});
    CO_ASSERT(link);
    const auto events = co_await simulator_control("Events", "");
    const auto ours = discovering_client(events);
    CO_ASSERT(!ours.empty());
    auto forger = co_await dbus::Connection::open_system();
    CO_ASSERT(forger);

    auto frame = vemri_protocol::framing::Fragmenter::create(3, Bytes(40, 0xab), 182)->next();
    const dbus::PropertyMap value = {{"Value", dbus::Variant(*frame)}};
    const dbus::PropertyMap disconnected = {{"Connected", dbus::Variant(false)}};
    auto removed = forged(ours, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved");
    EXPECT_TRUE(
        removed.append(dbus::ObjectPath{kPhone1}, std::vector<std::string>{"org.bluez.Device1"}));
    struct {
      const char* name;
      std::vector<dbus::Message> signals;
    } cases[] = {
        {"a notification on TX", {forged_change(ours, tx, "org.bluez.GattCharacteristic1", value)}},
        {"the device disconnected",
         {forged_change(ours, kPhone1, "org.bluez.Device1", disconnected)}},
        {"the device removed", {removed}},
        {"a flood", {}},
    };
    for (std::int16_t i = 0; i < 20000; ++i) {
      const dbus::PropertyMap rssi = {{"RSSI", dbus::Variant(static_cast<std::int16_t>(-i))}};
      cases[3].signals.push_back(forged_change(ours, kPhone1, "org.bluez.Device1", rssi));
    }
    for (const auto& c : cases) {
      for (const auto& signal : c.signals) {
        auto sent = co_await (*forger)->send(signal);
        CO_ASSERT(sent);
      }
      auto keys = co_await link->client->list_identities();
      EXPECT_EQ(outcome(keys), "ok") << "after " << c.name;
    }
  });
  EXPECT_EQ(log_.count("sealed response rejected; closing the link"), 0u);
}

// A peripheral that advertises our service but cannot be set up (a decoy, a phone whose app
// is half there) is disconnected and skipped, and the search goes on to the phone beside it;
// the memory leaves it alone in later searches. Alone, it ends the search with its failure.
TEST_F(BtleTest, APeripheralWhoseSetUpFailsIsSkippedAndLeftAloneLater) {
  struct Case {
    const char* setting;  // JSON
    const char* outcome;
    const char* cause;  // what bluetoothd said: kept on the error, shown as the search moves on
  } const cases[] = {
      {R"("start_notify_fails": true)", "protocol violation: cannot subscribe to notifications",
       "org.bluez.Error.Failed: Operation failed"},
      {R"("services_resolved": false)", "protocol violation: characteristic discovery failed",
       "vemri.bluez.Error.Timeout: services were not resolved in time"},
      // Only a refusal of the socket leaves WriteValue to serve.
      {R"("acquire_write": "failed")", "protocol violation: cannot open the write socket",
       "org.bluez.Error.Failed: Not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    simulate({}, std::string(R"({"peripherals": [{"advertise_delay": 0.1, )") + c.setting +
                     R"(}, {"advertise": "none"}]})");
    on_runtime([&]() -> awaitable<void> {
      auto memory = std::make_shared<vemri_ble::search_memory::SearchMemory>(
          co_await asio::this_coro::executor);
      auto alone = co_await BleTransport::connect_excluding(1500ms, kNone, fast_, memory);
      EXPECT_EQ(outcome(alone), c.outcome);
      EXPECT_EQ(alone ? "" : alone.error().cause(), c.cause);
      auto events = co_await simulator_control("Events", "phone1");
      EXPECT_EQ(occurrences(events, "\"event\": \"connect\""), 1u) << events;
      EXPECT_EQ(occurrences(events, "\"event\": \"disconnect\""), 1u) << events;

      co_await simulator_control("Configure", "phone2",
                                 R"({"advertise": "discovered", "advertise_delay": 1.0})");
      auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_, memory);
      CO_ASSERT(transport);
      EXPECT_EQ((*transport)->peer_id(), kPhone2);
      events = co_await simulator_control("Events", "phone1");
      EXPECT_EQ(occurrences(events, "\"event\": \"connect\""), 1u) << "tried once only";
    });
    const auto skipped = log_.find("phone set-up failed; trying another", logging::Level::Debug);
    ASSERT_GE(skipped.size(), 1u);
    EXPECT_EQ(*skipped.front().field("cause"), c.cause);
    const std::string_view fixed(c.outcome);
    EXPECT_EQ(log_.count(fixed.substr(fixed.find(": ") + 2)), 0u) << "said once, where handled";
    log_.clear();
    simulator_.reset();
  }
}

TEST_F(BtleTest, DiscoveryIsTriedFiveTimesWithPauses) {
  simulate({"--set", "services_resolved=false"});
  fast_.discovery_wait = 10ms;
  fast_.discovery_pause = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_outcome(10s), "protocol violation: characteristic discovery failed");
  // Five tries, each followed by its pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

// Frames written to the phone leave four bytes of the MTU unused: a real bluetoothd loses
// longer writes on its enhanced ATT bearer without saying so.
TEST_F(BtleTest, FramesWrittenToThePhoneStayFourBytesBelowTheAttLimit) {
  struct Case {
    const char* mtu;
    std::size_t frame;
  } const cases[] = {{"mtu=23", 16}, {"mtu=185", 178}, {"mtu=517", 510}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    simulate({"--set", c.mtu});
    on_runtime([&]() -> awaitable<void> {
      auto link = co_await paired();
      CO_ASSERT(link);
      EXPECT_EQ(link->transport->fragment_size(), c.frame);
      auto keys = co_await link->client->list_identities();
      CO_ASSERT(keys);
      EXPECT_EQ(keys->size(), 2u);
    });
    simulator_.reset();
  }
}

TEST_F(BtleTest, APhoneThatWalksAwayMakesWritesAndReceivesUnavailable) {
  for (const char* mode : {"remove", "disconnect"}) {
    SCOPED_TRACE(mode);
    simulate({"--set", std::string("walk_away_mode=") + mode});
    on_runtime([&]() -> awaitable<void> {
      auto link = co_await paired();
      CO_ASSERT(link);
      co_await simulator_control("WalkAway", "phone1");
      EXPECT_EQ(outcome(co_await link->client->list_identities()), "phone unavailable");
      // The transport stays usable: every further write and receive reports the same.
      for (int i = 0; i < 2; ++i) {
        Bytes frame(8, 3);
        EXPECT_EQ(outcome(co_await link->transport->send(std::move(frame))), "phone unavailable");
      }
      EXPECT_EQ(outcome(co_await link->transport->recv()), "phone unavailable");
    });
    simulator_.reset();
  }
}

// The phone's app stops serving while the link stays up: bluetoothd removes the service's
// objects. A request waiting for its answer fails then, not at its time limit.
TEST_F(BtleTest, APhoneWhoseServiceLeavesFailsTheWaitingRequestAtOnce) {
  simulate({"--set", "walk_away_mode=service", "--fault", "list_identities.silent=true"});
  on_runtime([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto link = co_await paired();
    CO_ASSERT(link);
    auto listing = [](std::shared_ptr<TransportPhoneClient> c) -> awaitable<std::string> {
      co_return outcome(co_await c->list_identities());
    };
    auto walk_away = []() -> awaitable<void> {
      co_await async::sleep(300ms);
      co_await simulator_control("WalkAway", "phone1");
    };
    const auto start = std::chrono::steady_clock::now();
    auto listed = listing(link->client);
    auto away = walk_away();
    const auto answer = co_await (std::move(listed) && std::move(away));
    EXPECT_EQ(answer, "phone unavailable");
    // Well before the listing's own time limit of 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

// Frames go through the socket bluetoothd hands out for RX, none as a WriteValue call; the
// transport gives the socket back before it asks for the disconnect, so that bluetoothd lets
// RX go while the link is still up (the simulated disconnect takes a while, as bluetoothd's).
TEST_F(BtleTest, FramesGoThroughTheWriteSocketWhichIsGivenBackBeforeTheDisconnect) {
  simulate({"--set", "disconnect_delay=0.3"});
  on_runtime([&]() -> awaitable<void> {
    auto link = co_await paired();
    CO_ASSERT(link);
    EXPECT_EQ(outcome(co_await link->client->list_identities()), "ok");
    EXPECT_EQ(co_await simulator_control("Get", "phone1.write_acquired"), "true");
    EXPECT_NE(co_await simulator_control("Get", "phone1.frames_via_socket"), "0");
    EXPECT_EQ(co_await simulator_control("Get", "phone1.frames_via_write_value"), "0");
    link->client.reset();
    co_await link->transport->disconnect();
    const auto events = co_await simulator_control("Events", "phone1");
    EXPECT_EQ(occurrences(events, R"("event": "write_released")"), 1u) << events;
    EXPECT_EQ(occurrences(events, R"("reason": "closed")"), 1u) << events;
  });
  EXPECT_EQ(log_.count("frames go through the phone's write socket"), 1u);
}

// A bluetoothd that offers no socket for RX: frames go as WriteValue calls, as they always
// could, and the reason is logged at DEBUG.
TEST_F(BtleTest, WithoutAWriteSocketFramesGoAsWriteValueCalls) {
  struct Case {
    const char* setting;
    const char* cause;
  } const cases[] = {
      {"acquire_write=not_permitted", "org.bluez.Error.NotPermitted: Write acquired"},
      {"acquire_write=not_supported", "org.bluez.Error.NotSupported: Operation is not supported"},
      {"acquire_write=unknown_method",
       "org.freedesktop.DBus.Error.UnknownMethod: Unknown method AcquireWrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    simulate({"--set", c.setting});
    log_.clear();
    on_runtime([&]() -> awaitable<void> {
      auto link = co_await paired();
      CO_ASSERT(link);
      EXPECT_EQ(link->transport->fragment_size(), 178u);
      EXPECT_EQ(outcome(co_await link->client->list_identities()), "ok");
      EXPECT_NE(co_await simulator_control("Get", "phone1.frames_via_write_value"), "0");
      EXPECT_EQ(co_await simulator_control("Get", "phone1.frames_via_socket"), "0");
    });
    const auto fallback = log_.find("no write socket for the phone; frames go as WriteValue calls",
                                    logging::Level::Debug);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(*fallback[0].field("cause"), c.cause);
    simulator_.reset();
  }
}

// bluetoothd hangs the write socket up while the D-Bus side says nothing yet: a receive that
// waits ends at once, and so does every write, with the phone unavailable.
TEST_F(BtleTest, AHungUpWriteSocketEndsAWaitingReceiveAndFailsWrites) {
  simulate({});
  on_runtime([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_);
    CO_ASSERT(transport);
    auto receive = [](std::shared_ptr<BleTransport> t) -> awaitable<std::string> {
      co_return outcome(co_await t->recv());
    };
    auto hang_up = []() -> awaitable<void> {
      co_await async::sleep(200ms);
      co_await simulator_control("DropWriteSocket", "phone1");
    };
    const auto start = std::chrono::steady_clock::now();
    auto received = receive(*transport);
    auto dropped = hang_up();
    const auto ended = co_await (std::move(received) && std::move(dropped));
    EXPECT_EQ(ended, "phone unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(co_await simulator_control("Get", "phone1.connected"), "true");
    Bytes frame(8, 3);
    EXPECT_EQ(outcome(co_await (*transport)->send(std::move(frame))), "phone unavailable");
    EXPECT_EQ(outcome(co_await (*transport)->recv()), "phone unavailable");
  });
}

TEST_F(BtleTest, AnotherPhoneKeyIsRejectedBeforeTheThirdMessage) {
  simulate({});
  const auto other = generated_identity();
  on_runtime([&]() -> awaitable<void> {
    auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_);
    CO_ASSERT(transport);
    auto client =
        co_await TransportPhoneClient::connect_paired(*transport, workstation_, other.public_key());
    EXPECT_EQ(outcome(client),
              "verification failed: peer static key does not match the expected identity");
    const auto requests = co_await simulator_control("Requests", "phone1");
    EXPECT_EQ(occurrences(requests, "\"request_id\": 1"), 1u) << requests;
    EXPECT_EQ(occurrences(requests, "\"request_id\": 2"), 0u) << requests;
  });
}

TEST_F(BtleTest, APhoneThatRefusesTheSessionIsAPolicyFailure) {
  simulate({"--set", "expected_workstation_key=" + std::string(64, '1')});
  const auto phone_key = this->phone_key();
  on_runtime([&]() -> awaitable<void> {
    auto transport = co_await BleTransport::connect_excluding(10s, kNone, fast_);
    CO_ASSERT(transport);
    auto client =
        co_await TransportPhoneClient::connect_paired(*transport, workstation_, phone_key);
    EXPECT_EQ(outcome(client), "refused by policy: phone refused the session");
  });
  const auto refused = log_.find("phone refused the session handshake", logging::Level::Warn);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("reason"), "unknown workstation");
}

}  // namespace
