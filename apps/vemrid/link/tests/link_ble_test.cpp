// The reconnecting link over the real Bluetooth LE stack, against the phone simulator on a
// private bus: another workstation's phone is skipped, the paired one is linked, its metadata
// is cached, and a phone that walks away is found again when it comes back.

#include <gtest/gtest.h>

#include <async/runtime.hpp>
#include <async/task.hpp>
#include <async/timeout.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "eventually.hpp"
#include "log/log.hpp"
#include "sshkey/testing/bytes.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_ble/testing/simulator.hpp"
#include "vemrid/link.hpp"

namespace {

namespace asio = boost::asio;
using sshkey::testing::from_hex;
using vemri_ble::testing::simulator_control;
using vemri_ble::testing::simulator_info;
using vemrid::link::testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vemri_core::Bytes;
using vemrid::link::ReconnectingPhone;
using vemrid::metadata_cache::Freshness;
using vemrid::metadata_cache::MetadataCache;

constexpr const char* kOther = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
constexpr const char* kMine = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";

class LinkBleTest : public ::testing::Test {
 protected:
  LinkBleTest() {
    // The other workstation's phone advertises first, so the search finds it first. Both take
    // their time as bluetoothd does: services resolve after Connect answered, and a
    // disconnect takes 2 s.
    const auto config = dir_.path() / "config.json";
    std::ofstream(config) << R"({"peripherals": [
        {"name": "other", "advertise_delay": 0.1, "disconnect_delay": 2,
         "services_resolved_delay": 0.5},
        {"name": "mine", "advertise_delay": 1.0, "disconnect_delay": 2,
         "services_resolved_delay": 0.5}]})";
    simulator_ = std::make_unique<test_support::PhoneSimulator>(std::vector<std::string>{
        "--config", config.string(), "--info-flat", (dir_.path() / "info.txt").string()});
  }

  Bytes key(std::string_view name) const {
    return from_hex(simulator_info(dir_.path() / "info.txt", name)).value_or(Bytes{});
  }
  vemri_agent::identity::PairingRecord mine() const {
    return {key("mine.static_public_key"), key("mine.signing_public_key"), "mine", 1};
  }
  // Whether the phone has been linked n times and is linked now.
  std::function<bool()> linked_times(std::size_t n, ReconnectingPhone::LinkFlag linked) const {
    return [this, n, linked] {
      return log_.count("connected to the paired phone") == n && linked->load();
    };
  }

  // Aborts the reconnect task and waits until it has ended.
  static asio::awaitable<void> stop(const async::AbortOnDrop& task) {
    task.handle().abort();
    const auto finished = [&] { return task.handle().finished(); };
    EXPECT_TRUE(co_await eventually(finished, 10s));
  }

  static void SetUpTestSuite() { bus_ = std::make_unique<test_support::PrivateBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }

  static inline std::unique_ptr<test_support::PrivateBus> bus_;
  logging::Capture log_;
  test_support::TempDir dir_{"vemrid-link-ble"};
  std::unique_ptr<test_support::PhoneSimulator> simulator_;
};

TEST_F(LinkBleTest, LinksThePairedPhoneCachesItsMetadataAndFindsItAgainAfterItLeft) {
  const auto state = dir_.path() / "state";
  const auto pairing = mine();
  auto store = vemri_agent::identity::WorkstationIdentityStore::open(state);
  ASSERT_TRUE(store);
  const auto cache = std::make_shared<MetadataCache>(state, std::move(*store));
  async::Runtime runtime(2);
  auto [phone, linked] = ReconnectingPhone::create(runtime.executor(), state, pairing, cache);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const async::AbortOnDrop task(async::spawn(co_await asio::this_coro::executor, phone->run()));
    const auto is_linked = [&] { return linked->load(); };
    EXPECT_TRUE(co_await eventually(is_linked, 60s));
    const auto keys = co_await phone->list_identities();
    EXPECT_TRUE(keys && keys->size() == 2);
    const auto cached = [&] {
      return cache->freshness(pairing.metadata_signing_key, vemrid::metadata_cache::now_unix())
                 .kind == Freshness::Kind::Fresh;
    };
    EXPECT_TRUE(co_await eventually(cached, 30s));

    co_await simulator_control("WalkAway", "mine");
    const auto gone = co_await phone->list_identities();
    EXPECT_TRUE(gone && gone->empty());
    EXPECT_FALSE(linked->load());
    co_await simulator_control("ComeBack", "mine");
    EXPECT_TRUE(co_await eventually(is_linked, 60s));
    const auto again = co_await phone->list_identities();
    EXPECT_TRUE(again && again->size() == 2);

    co_await stop(task);
  }());

  // The other workstation's phone advertises first every time, but only the first attempt
  // tries it: later ones leave it alone.
  const auto skipped = log_.find("not this workstation's phone", logging::Level::Debug);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].field("peripheral"), kOther);
  const auto connected = log_.find("connected to the paired phone", logging::Level::Info);
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(*connected[0].field("peripheral"), kMine);
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 1u);
  const auto cached = log_.find("metadata verified and cached", logging::Level::Info);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(*cached[0].field("generation"), "1");
}

// The paired phone, known from the last run, is back while the search waits on the handshake of
// another phone of the app that answers nothing: that handshake is cut short, not waited out to
// its limit, and the phone is linked. The silent one did nothing the memory holds against it.
TEST_F(LinkBleTest, ThePairedPhoneBackCutsShortTheHandshakeOfOneThatAnswersNothing) {
  const auto config = dir_.path() / "silent.json";
  std::ofstream(config) << R"({"peripherals": [
      {"name": "other", "advertise_delay": 0.1, "disconnect_delay": 2,
       "faults": {"session_handshake": {"silent": true}}},
      {"name": "mine", "static_private_key": ")"
                        << simulator_info(dir_.path() / "info.txt", "mine.static_private_key")
                        << R"(", "disconnect_delay": 2}]})";
  simulator_.reset();
  simulator_ = std::make_unique<test_support::PhoneSimulator>(
      std::vector<std::string>{"--config", config.string()});
  const auto state = dir_.path() / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / "link.phone") << kMine << "\n";
  async::Runtime runtime(2);
  auto [phone, linked] = ReconnectingPhone::create(runtime.executor(), state, mine(), nullptr);
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await simulator_control("WalkAway", "mine");
    const async::AbortOnDrop task(async::spawn(co_await asio::this_coro::executor, phone->run()));
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; ++i) {
      const auto requests = co_await simulator_control("Requests", "other");
      waiting = requests.find("session_handshake") != std::string::npos;
      if (!waiting) co_await async::sleep(50ms);
    }
    CO_ASSERT(waiting);
    co_await simulator_control("ComeBack", "mine");
    const auto first_link = linked_times(1, linked);
    EXPECT_TRUE(co_await eventually(first_link, 60s));
    co_await stop(task);
  }());
  const auto set_aside = log_.find("set aside for a better candidate", logging::Level::Debug);
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(*set_aside[0].field("peripheral"), kOther);
  EXPECT_EQ(*set_aside[0].field("better"), kMine);
  const auto refused = log_.find("not this workstation's phone", logging::Level::Debug);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("peripheral"), kOther);
  EXPECT_EQ(*refused[0].field("error"), "refused by policy: set aside for a better candidate");
  const auto connected = log_.find("connected to the paired phone", logging::Level::Info);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(*connected[0].field("peripheral"), kMine);
}

// A frame that no answer of this session can be: the reader cannot go on, and the link is
// given up at once rather than left to the next call's time limit.
TEST_F(LinkBleTest, AMessageThatDoesNotOpenDropsTheLinkAtOnce) {
  async::Runtime runtime(2);
  auto [phone, linked] =
      ReconnectingPhone::create(runtime.executor(), dir_.path() / "state", mine(), nullptr);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const async::AbortOnDrop task(async::spawn(co_await asio::this_coro::executor, phone->run()));
    const auto first_link = linked_times(1, linked);
    CO_ASSERT(co_await eventually(first_link, 60s));

    // One whole message of 40 octets under message id 99, sealed by nobody.
    const auto dropped = [&] { return log_.count("link to the phone dropped; reconnecting") == 1; };
    const auto sent = Clock::now();
    std::string junk = "03006300000028" + std::string(80, 'a');
    auto connection = co_await dbus::Connection::open_system();
    CO_ASSERT(connection);
    auto call = dbus::Message::method_call("org.vemri.PhoneSimulator", "/org/vemri/PhoneSimulator",
                                           "org.vemri.PhoneSimulator", "Notify");
    CO_ASSERT(call);
    const std::string name = "mine";
    CO_ASSERT(call->append(name, junk));
    CO_ASSERT(co_await (*connection)->call(std::move(*call), vemri_ble::testing::kCallDeadline));
    EXPECT_TRUE(co_await eventually(dropped, 5s));
    EXPECT_LT(Clock::now() - sent, 5s);
    EXPECT_EQ(log_.count("sealed response rejected; closing the link"), 1u);
    const auto second_link = linked_times(2, linked);
    EXPECT_TRUE(co_await eventually(second_link, 60s));
    const auto keys = co_await phone->list_identities();
    EXPECT_TRUE(keys && keys->size() == 2);

    co_await stop(task);
  }());
}

// bluetoothd restarts (org.bluez gets a new owner) while linked, and again while a signature
// waits for the user: the link drops at once and the reconnect task links again; the
// signature fails as the phone being gone, not after its two-minute limit.
TEST_F(LinkBleTest, ABluetoothdRestartDropsTheLinkAtOnceAndEndsAPendingSignature) {
  const auto config = dir_.path() / "restart.json";
  std::ofstream(config) << R"({"peripherals": [{"name": "mine", "static_private_key": ")"
                        << simulator_info(dir_.path() / "info.txt", "mine.static_private_key")
                        << R"(", "faults": {"sign": {"silent": true}}}]})";
  const auto restart = [&] {
    simulator_.reset();
    simulator_ = std::make_unique<test_support::PhoneSimulator>(
        std::vector<std::string>{"--config", config.string()});
  };
  restart();
  async::Runtime runtime(2);
  auto [phone, linked] =
      ReconnectingPhone::create(runtime.executor(), dir_.path() / "state", mine(), nullptr);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const async::AbortOnDrop task(async::spawn(co_await asio::this_coro::executor, phone->run()));
    const auto first_link = linked_times(1, linked);
    EXPECT_TRUE(co_await eventually(first_link, 60s));

    restart();
    const auto second_link = linked_times(2, linked);
    EXPECT_TRUE(co_await eventually(second_link, 60s));
    EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 1u);

    const auto keys = co_await phone->list_identities();
    CO_ASSERT(keys && !keys->empty());
    std::optional<vemri_core::Result<Bytes>> signed_;
    const auto sign = [](std::shared_ptr<ReconnectingPhone> phone, vemri_core::KeyMetadata key,
                         std::optional<vemri_core::Result<Bytes>>* out) -> asio::awaitable<void> {
      vemri_agent::phone::SignRequest request{key.key_id, key.public_key, Bytes{1, 2, 3},
                                              std::nullopt,
                                              vemri_core::SignatureAlgorithm::SshEd25519};
      *out = co_await phone->sign(std::move(request));
    };
    const async::AbortOnDrop signing(
        async::spawn(co_await asio::this_coro::executor, sign(phone, keys->front(), &signed_)));
    for (int i = 0; i < 200; ++i) {
      const auto requests = co_await simulator_control("Requests", "mine");
      if (requests.find("\"op\": \"sign\"") != std::string::npos) break;
      co_await async::sleep(50ms);
    }
    restart();
    const auto answered = [&] { return signed_.has_value(); };
    EXPECT_TRUE(co_await eventually(answered, 30s));
    CO_ASSERT(signed_ && !*signed_);
    EXPECT_EQ(signed_->error().display(), "phone unavailable");
    const auto third_link = linked_times(3, linked);
    EXPECT_TRUE(co_await eventually(third_link, 60s));
    const auto again = co_await phone->list_identities();
    EXPECT_TRUE(again && again->size() == keys->size());

    co_await stop(task);
  }());
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 2u);
  EXPECT_GE(log_.count("bus name changed owner; its signal streams end"), 2u);
}

}  // namespace
