#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "async/runtime.hpp"
#include "test_support/child_process.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/temp_dir.hpp"
#include "tmpdir.hpp"
#include "vemrid/pair.hpp"

// The whole pairing over the real Bluetooth LE transport, against the phone simulator (its own
// frame layer, phone protocol and Noise) behind a fake BlueZ on a private bus.
namespace {

using namespace std::chrono_literals;
using vemri_agent::identity::WorkstationIdentityStore;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// One flat info value of the simulator, read afresh through its control interface.
std::string simulator_value(const test_support::PrivateBus& bus, const std::string& key) {
  test_support::TempDir dir("vemri-pair-get");
  test_support::SpawnOptions options;
  options.stdout_file = dir.path() / "out";
  auto child = test_support::ChildProcess::spawn(
      {"/usr/bin/dbus-send", "--bus=" + bus.address(), "--print-reply=literal",
       "--dest=org.vemri.PhoneSimulator", "/org/vemri/PhoneSimulator",
       "org.vemri.PhoneSimulator.Get", "string:" + key},
      options);
  EXPECT_EQ(child.wait(30s), 0) << key;
  std::ifstream in(dir.path() / "out");
  std::string value;
  in >> value;  // the literal reply: the string, indented, then a line feed
  return value;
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
  vemrid::pair::PairingIo io{vemrid::pair::connect_ble, out, in};
  io.timings.poll_pause = 100ms;
  // Two threads, with the pairing on a strand of its own, as the command runs it.
  const auto result = async::block_on(vemrid::pair::run_pairing(*store, io), 2);
  ASSERT_TRUE(result) << result.error().display() << "\n" << out.str() << simulator.stderr_text();

  const auto code = simulator_value(bus, "phone1.pairing_code");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_NE(out.str().find("│  Pairing code:  " + code + "     │\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Paired. This workstation can now request signatures.\n"),
            std::string::npos);

  auto identity = store->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(simulator_value(bus, "phone1.paired_workstation_key"), hex(identity->public_key()));
  const auto record = store->pairing();
  ASSERT_TRUE(record);
  ASSERT_TRUE(*record);
  EXPECT_EQ(hex((*record)->phone_static_key), simulator_value(bus, "phone1.static_public_key"));
  EXPECT_EQ(hex((*record)->metadata_signing_key),
            simulator_value(bus, "phone1.signing_public_key"));
  EXPECT_EQ((*record)->name, "Vemri phone");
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
  vemrid::pair::PairingIo io{vemrid::pair::connect_ble, out, in};
  // Two threads, with the pairing on a strand of its own, as the command runs it.
  const auto result = async::block_on(vemrid::pair::run_pairing(*store, io), 2);
  ASSERT_TRUE(result) << result.error().display() << "\n" << out.str() << simulator.stderr_text();
  EXPECT_NE(out.str().find("Pairing cancelled. Nothing was stored on either side.\n"),
            std::string::npos);
  // The phone never stored the pairing, so it is still waiting to be paired.
  EXPECT_EQ(simulator_value(bus, "phone1.mode"), "pairing");
  const auto record = store->pairing();
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record);
}

}  // namespace
