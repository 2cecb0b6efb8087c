// The reconnecting link over the real Bluetooth LE stack, against the phone simulator on a
// private bus: another workstation's phone is skipped, the paired one is linked, its metadata
// is cached, and a phone that walks away is found again when it comes back.

#include <gtest/gtest.h>

#include <async/runtime.hpp>
#include <async/task.hpp>
#include <async/timeout.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "eventually.hpp"
#include "log/log.hpp"
#include "sshkey/testing/bytes.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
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
    // The other workstation's phone advertises first, so the search finds it first.
    const auto config = dir_.path() / "config.json";
    std::ofstream(config) << R"({"peripherals": [{"name": "other", "advertise_delay": 0.1},
                                                 {"name": "mine", "advertise_delay": 1.0}]})";
    simulator_ = std::make_unique<test_support::PhoneSimulator>(std::vector<std::string>{
        "--config", config.string(), "--info-flat", (dir_.path() / "info.txt").string()});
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
  const auto key = [this](std::string_view name) {
    return from_hex(simulator_info(dir_.path() / "info.txt", name)).value_or(Bytes{});
  };
  const vemri_agent::identity::PairingRecord pairing{key("mine.static_public_key"),
                                                     key("mine.signing_public_key"), "mine", 1};
  auto store = vemri_agent::identity::WorkstationIdentityStore::open(state);
  ASSERT_TRUE(store);
  const auto cache = std::make_shared<MetadataCache>(state, std::move(*store));
  auto [phone, linked] = ReconnectingPhone::create(state, pairing, cache);

  async::Runtime runtime(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const async::AbortOnDrop task(async::spawn(co_await asio::this_coro::executor, phone->run()));
    const auto is_linked = [&] { return linked->load(); };
    EXPECT_TRUE(co_await eventually(is_linked, 60s));
    const auto keys = co_await phone->list_identities();
    EXPECT_TRUE(keys && keys->size() == 2);
    const auto cached = [&] {
      return cache->freshness(pairing.metadata_signing_key, vemrid::link::now_unix()).kind ==
             Freshness::Kind::Fresh;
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

    task.handle().abort();
    const auto finished = [&] { return task.handle().finished(); };
    EXPECT_TRUE(co_await eventually(finished, 10s));
  }());

  const auto skipped = log_.find("not this workstation's phone", logging::Level::Debug);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(*skipped[0].field("peripheral"), kOther);
  const auto connected = log_.find("connected to the paired phone", logging::Level::Info);
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(*connected[0].field("peripheral"), kMine);
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 1u);
  const auto cached = log_.find("metadata verified and cached", logging::Level::Info);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(*cached[0].field("generation"), "1");
}

}  // namespace
