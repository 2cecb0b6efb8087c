#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "async/runtime.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/temp_dir.hpp"
#include "text/text.hpp"
#include "tmpdir.hpp"
#include "vemrid/pair.hpp"

// The whole pairing over the real Bluetooth LE transport, against the phone simulator (its own
// frame layer, phone protocol and Noise) behind a fake BlueZ on a private bus.
namespace {

using namespace std::chrono_literals;
using vemri_agent::identity::WorkstationIdentityStore;

// The command's own connect, with the memory kept in the state directory made on the pairing's
// executor, where every step of the pairing runs.
boost::asio::awaitable<vemri_core::Result<vemrid::pair::ConnectedPhone>> connect_kept_in(
    std::filesystem::path dir, vemrid::pair::Duration window) {
  auto memory = std::make_shared<vemri_ble::search_memory::SearchMemory>(
      co_await boost::asio::this_coro::executor, vemri_ble::search_memory::kept_in(dir));
  co_return co_await vemrid::pair::connect_ble(window, std::move(memory));
}

TEST(PairWithSimulator, BothSidesAgreeAndTheRecordHoldsThePhoneKeys) {
  test_support::PrivateBus bus;
  test_support::PhoneSimulator simulator(
      {"--set", "mode=pairing", "--set", "scan_after_probes=2", "--set", "store_after_polls=1"});
  test_support::TempDir dir;
  pair_test::TmpdirOverride tmpdir(dir.path());
  auto store = WorkstationIdentityStore::open(dir.path() / "state");
  ASSERT_TRUE(store);

  std::ostringstream out;
  std::istringstream in("y\n");
  const auto connect = [dir = store->dir()](vemrid::pair::Duration window) {
    return connect_kept_in(dir, window);
  };
  vemrid::pair::PairingIo io{connect, out, in};
  io.timings.poll_pause = 100ms;
  // Two threads, with the pairing on a strand of its own, as the command runs it.
  const auto result = async::block_on(vemrid::pair::run_pairing(*store, io), 2);
  ASSERT_TRUE(result) << result.error().display() << "\n" << out.str() << simulator.stderr_text();

  const auto code = simulator.get("phone1.pairing_code");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_NE(out.str().find("│  Pairing code:  " + code + "     │\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Paired. This workstation can now request signatures.\n"),
            std::string::npos);

  auto identity = store->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(simulator.get("phone1.paired_workstation_key"), text::hex(identity->public_key()));
  const auto record = store->pairing();
  ASSERT_TRUE(record);
  ASSERT_TRUE(*record);
  EXPECT_EQ(text::hex((*record)->phone_static_key), simulator.get("phone1.static_public_key"));
  EXPECT_EQ(text::hex((*record)->metadata_signing_key), simulator.get("phone1.signing_public_key"));
  EXPECT_EQ((*record)->name, "Vemri phone");
  // The phone stays connected: the daemon started next knows the link as this user's own.
  std::ifstream held(store->dir() / "link.held");
  std::string line;
  EXPECT_TRUE(std::getline(held, line));
  EXPECT_EQ(line, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01");
}

TEST(PairWithSimulator, NoLeavesBothSidesUnpaired) {
  test_support::PrivateBus bus;
  test_support::PhoneSimulator simulator({"--set", "mode=pairing"});
  test_support::TempDir dir;
  pair_test::TmpdirOverride tmpdir(dir.path());
  auto store = WorkstationIdentityStore::open(dir.path() / "state");
  ASSERT_TRUE(store);

  std::ostringstream out;
  std::istringstream in("n\n");
  const auto connect = [dir = store->dir()](vemrid::pair::Duration window) {
    return connect_kept_in(dir, window);
  };
  vemrid::pair::PairingIo io{connect, out, in};
  // Two threads, with the pairing on a strand of its own, as the command runs it.
  const auto result = async::block_on(vemrid::pair::run_pairing(*store, io), 2);
  ASSERT_TRUE(result) << result.error().display() << "\n" << out.str() << simulator.stderr_text();
  EXPECT_NE(out.str().find("Pairing cancelled. Nothing was stored on either side.\n"),
            std::string::npos);
  // The phone never stored the pairing, so it is still waiting to be paired.
  EXPECT_EQ(simulator.get("phone1.mode"), "pairing");
  const auto record = store->pairing();
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record);
}

}  // namespace
