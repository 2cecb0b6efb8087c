// The whole pairing journey with the real programs: `vemrid pair` against the phone simulator in
// pairing mode, the user comparing the codes and answering on standard input, then vemrid on
// the state it left serving the phone's keys to OpenSSH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "pair_command.hpp"
#include "phone.hpp"
#include "sshkey/testing/bytes.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/temp_dir.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Input;
using e2e::PairCommand;
using e2e::read_text;
using e2e::Workstation;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

constexpr std::string_view kQuestion = "Do the codes match? [y/N] ";
constexpr std::string_view kCodeLine = "│  Pairing code:  ";
constexpr std::string_view kPaired = "Paired. This workstation can now request signatures.";
// One cell of the terminal picture: a background colour, two spaces, a reset.
constexpr std::string_view kLightCell = "\x1b[47m  \x1b[0m";
constexpr std::size_t kCellBytes = kLightCell.size();
constexpr std::size_t kQuietCells = 8;  // both quiet zones of a line together

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The six digits of the code box, or "" when the output has none.
std::string shown_code(const std::string& out) {
  const auto at = out.find(kCodeLine);
  if (at == std::string::npos) return "";
  return out.substr(at + kCodeLine.size(), 6);
}

// The lines of the terminal picture: those before the empty line that precedes "Workstation: ".
std::vector<std::string> terminal_picture(const std::string& out) {
  const auto end = out.find("\n\nWorkstation: ");
  if (end == std::string::npos) return {};
  auto lines = lines_of(out.substr(0, end + 1));
  // Anything vemrid printed before the picture is not part of it.
  auto first = lines.end();
  while (first != lines.begin() && std::prev(first)->starts_with("\x1b[")) --first;
  return {first, lines.end()};
}

class PairingJourney : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    if (pair_) std::cerr << "vemrid pair output:\n" << pair_->out() << pair_->err() << "\n";
    if (daemon_) std::cerr << "vemrid output:\n" << daemon_->out() << daemon_->err() << "\n";
    if (simulator_) std::cerr << "simulator:\n" << simulator_->stderr_text() << "\n";
  }

  bool connected() const {
    return e2e::eventually([&] {
      return std::get<ControlResponse::Glance>(workstation_.ask({ControlRequest::Glance{}}).value)
          .connected;
    });
  }

  // Starts the phone and `vemrid pair` and waits for the question; true when the code on the
  // terminal is six digits and the phone's own, as the user checks before answering.
  bool codes_match(Input input = Input::pipe) {
    // The phone sees the scan only after a few probes and stores the pairing only after a
    // poll, so both waits of the pairing command are walked through. Its requests are logged
    // on its standard error.
    simulator_.emplace(
        bus_, std::vector<std::string>{"--set", "mode=pairing", "--set", "scan_after_probes=2",
                                       "--set", "store_after_polls=1", "--verbose"});
    pair_.emplace(workstation_, bus_env(), tmpdir_.path(), input);
    if (!pair_->wait_for_output(kQuestion, std::chrono::seconds(120))) {
      ADD_FAILURE() << "the question never came";
      return false;
    }
    const auto asked = pair_->out();
    const auto code = shown_code(asked);
    EXPECT_EQ(code.size(), 6u) << asked;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    EXPECT_NE(asked.find("Waiting for you to scan the code on the phone…\n"), std::string::npos);
    EXPECT_EQ(code, simulator_->get("phone1.pairing_code"));
    return !HasFailure();
  }

  e2e::Env bus_env() const { return {{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}}; }

  test_support::PrivateBus bus_;
  Workstation workstation_;
  test_support::TempDir tmpdir_{"vemri-journey-tmp"};
  std::optional<e2e::Simulator> simulator_;
  std::optional<PairCommand> pair_;
  std::optional<e2e::Daemon> daemon_;
};

TEST_F(PairingJourney, PairsByComparingCodesThenServesThePhonesKeys) {
  ASSERT_TRUE(codes_match());
  ASSERT_TRUE(pair_->answer("y"));

  ASSERT_EQ(pair_->wait(std::chrono::seconds(120)), 0);
  const auto out = pair_->out();
  EXPECT_NE(out.find("Waiting for you to confirm on the phone…\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kPaired) + "\n"), std::string::npos) << out;

  // The pairing record holds the phone's keys; the phone holds this workstation's key.
  const auto store = workstation_.store();
  const auto pairing = store.pairing();
  ASSERT_TRUE(pairing) << pairing.error().display();
  ASSERT_TRUE(pairing->has_value());
  EXPECT_EQ((*pairing)->phone_static_key,
            sshkey::testing::hex(simulator_->get("phone1.static_public_key")));
  EXPECT_EQ((*pairing)->metadata_signing_key,
            sshkey::testing::hex(simulator_->get("phone1.signing_public_key")));
  EXPECT_EQ((*pairing)->name, "Vemri phone");
  const auto identity = store.identity();
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(simulator_->get("phone1.paired_workstation_key"), text::hex(identity->public_key()));
  EXPECT_EQ(simulator_->get("phone1.mode"), "paired");

  // The picture file scans to the pairing payload.
  const auto svg = tmpdir_.path() / "vemri-pairing.svg";
  ASSERT_TRUE(fs::is_regular_file(svg));
  EXPECT_NE(out.find("If the code above will not scan, open: " + svg.string() + "\n"),
            std::string::npos);
  const auto png = tmpdir_.path() / "pairing.png";
  const auto converted = e2e::run({"/usr/bin/rsvg-convert", "-o", png.string(), svg.string()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const auto scanned = e2e::run({"/usr/bin/zbarimg", "--quiet", "--raw", png.string()});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  const auto decoded = lines_of(scanned.out);
  ASSERT_EQ(decoded.size(), 1u) << scanned.out;
  EXPECT_TRUE(decoded.front().starts_with("VEMRI1:")) << scanned.out;

  // The terminal picture: a square of n + 8 cells a side, n the width of a QR code.
  const auto picture = terminal_picture(out);
  ASSERT_GT(picture.size(), kQuietCells) << out;
  const auto side = picture.size();
  const auto modules = side - kQuietCells;
  EXPECT_GE(modules, 21u);
  EXPECT_EQ((modules - 21) % 4, 0u) << modules;
  for (const auto& line : picture) EXPECT_EQ(line.size(), side * kCellBytes);
  std::string light_line;
  for (std::size_t i = 0; i < side; ++i) light_line += kLightCell;
  EXPECT_EQ(picture.front(), light_line);
  EXPECT_EQ(picture.back(), light_line);

  // vemrid on the state pairing left: it reaches the phone and the agent lists its keys.
  daemon_.emplace(workstation_, e2e::Env{{"VEMRI_LOG", "vemrid=debug,vemri_ble=info"}});
  ASSERT_EQ(daemon_->wait(std::chrono::milliseconds(0)), std::nullopt);
  ASSERT_TRUE(connected());
  std::string phone_keys;
  for (const auto& line : simulator_->active_key_lines()) phone_keys += line + "\n";
  ASSERT_FALSE(phone_keys.empty());
  EXPECT_TRUE(e2e::eventually([&] {
    return e2e::key_words(workstation_.ssh_add().out) == e2e::key_words(phone_keys);
  })) << workstation_.ssh_add().out;
}

TEST_F(PairingJourney, AnsweringNoStoresNothingOnEitherSide) {
  ASSERT_TRUE(codes_match());
  ASSERT_TRUE(pair_->answer("n"));
  ASSERT_EQ(pair_->wait(std::chrono::seconds(60)), 0);
  const auto out = pair_->out();
  EXPECT_NE(out.find("Pairing cancelled. Nothing was stored on either side.\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(kPaired), std::string::npos);
  const auto pairing = workstation_.store().pairing();
  ASSERT_TRUE(pairing) << pairing.error().display();
  EXPECT_FALSE(pairing->has_value());
  EXPECT_EQ(simulator_->get("phone1.mode"), "pairing");
}

TEST_F(PairingJourney, UnreadableInputEndsTheRunWithoutAnAnswer) {
  for (const auto input : {Input::closed, Input::directory}) {
    ASSERT_TRUE(codes_match(input));
    EXPECT_EQ(pair_->wait(std::chrono::seconds(60)), 1);
    const auto out = pair_->out();
    EXPECT_NE(out.find(" ERROR vemrid pairing failed "
                       "error=\"protocol violation: cannot read confirmation\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Pairing cancelled"), std::string::npos) << out;
    EXPECT_EQ(simulator_->stderr_text().find("\"op\": \"pairing_confirm\""), std::string::npos);
  }
}

// A stop signal ends `vemrid pair` as a failed pairing ends, whatever it waits for: the phone is
// disconnected, not left linked to a program that is gone, nothing is stored on either side, and
// the status is 1.
TEST_F(PairingJourney, AStopSignalEndsThePairingAsAFailure) {
  const std::vector<std::string> scans_at_once = {"--set", "mode=pairing", "--verbose"};
  const std::vector<std::string> never_scans = {"--set", "mode=pairing", "--set",
                                                "scan_after_probes=100000", "--verbose"};
  const struct {
    const char* name;
    int signal;
    const std::vector<std::string>& phone;
    std::string_view waiting_for;
  } cases[] = {
      {"SIGINT", SIGINT, scans_at_once, kQuestion},
      {"SIGTERM", SIGTERM, scans_at_once, kQuestion},
      {"SIGHUP", SIGHUP, scans_at_once, kQuestion},
      {"SIGTERM", SIGTERM, never_scans, "Waiting for you to scan the code on the phone…\n"},
      {"SIGINT", SIGINT, never_scans, "Waiting for you to scan the code on the phone…\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " while waiting for " + std::string(c.waiting_for));
    simulator_.emplace(bus_, c.phone);
    pair_.emplace(workstation_, bus_env(), tmpdir_.path());
    ASSERT_TRUE(pair_->wait_for_output(c.waiting_for, std::chrono::seconds(120))) << pair_->out();
    ASSERT_EQ(simulator_->get("phone1.connected"), "true");

    pair_->signal(c.signal);
    ASSERT_EQ(pair_->wait(std::chrono::seconds(60)), 1) << pair_->out();
    const auto out = pair_->out();
    EXPECT_NE(out.find(" INFO vemrid stopping signal=" + std::string(c.name) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" INFO vemrid::pair disconnecting the phone\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ERROR vemrid pairing failed "
                       "error=\"protocol violation: stopped by a signal\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(simulator_->get("phone1.connected"), "false");
    EXPECT_EQ(simulator_->get("phone1.mode"), "pairing");
    EXPECT_EQ(simulator_->stderr_text().find("\"op\": \"pairing_confirm\""), std::string::npos);
    const auto pairing = workstation_.store().pairing();
    ASSERT_TRUE(pairing) << pairing.error().display();
    EXPECT_FALSE(pairing->has_value());
    // Disconnected, the link is no longer this user's to clear up at the next start.
    EXPECT_FALSE(fs::exists(workstation_.state_dir() / "link.held"));
  }
}

// A stop while the phone is being connected: the connect is given up, and the phone, which
// bluetoothd would have connected moments later, stays disconnected.
TEST_F(PairingJourney, AStopDuringTheConnectGivesItUp) {
  simulator_.emplace(bus_, std::vector<std::string>{"--set", "mode=pairing", "--set",
                                                    "connect_delay=4", "--verbose"});
  pair_.emplace(workstation_, bus_env(), tmpdir_.path());
  ASSERT_TRUE(e2e::eventually([&] {
    return simulator_->reply("Events", {"phone1"}).find(R"("event": "connect")") !=
           std::string::npos;
  })) << pair_->out();
  pair_->signal(SIGTERM);
  ASSERT_EQ(pair_->wait(std::chrono::seconds(60)), 1) << pair_->out();
  EXPECT_NE(pair_->out().find("error=\"protocol violation: stopped by a signal\""),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(simulator_->get("phone1.connected"), "false");
  EXPECT_FALSE(fs::exists(workstation_.state_dir() / "link.held"));
}

// A bluetoothd that answers nothing any more cannot keep a stopped `vemrid pair` alive: the
// disconnect is given up after its limit.
TEST_F(PairingJourney, AStopEndsAlsoWhenBluetoothAnswersNothing) {
  ASSERT_TRUE(codes_match());
  simulator_->process().signal(SIGSTOP);
  pair_->signal(SIGTERM);
  const auto status = pair_->wait(std::chrono::seconds(60));
  simulator_->process().signal(SIGCONT);
  ASSERT_EQ(status, 1) << pair_->out();
  const auto out = pair_->out();
  EXPECT_NE(out.find(" WARN vemrid::pair gave up disconnecting the phone limit_secs=5\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error=\"protocol violation: stopped by a signal\""), std::string::npos)
      << out;
  // The link may be up still: it stays on record as this user's, for the next start to clear.
  EXPECT_EQ(read_text(workstation_.state_dir() / "link.held"),
            "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01\n");
}

// Started without standard input, the command keeps descriptor 0 for itself: otherwise the
// Bluetooth connection opened later takes that number, and reading the answer reads the bus.
TEST_F(PairingJourney, NothingElseTakesTheNumberOfAClosedStandardInput) {
  simulator_.emplace(
      bus_, std::vector<std::string>{"--set", "mode=pairing", "--set", "scan_after_probes=1000"});
  pair_.emplace(workstation_, bus_env(), tmpdir_.path(), Input::closed);
  ASSERT_TRUE(pair_->wait_for_output("Waiting for you to scan", std::chrono::seconds(60)));
  EXPECT_EQ(pair_->descriptor(STDIN_FILENO).string(), "/dev/null");
}

// The picture file cannot be written: its warning, a log line, comes where the path line would,
// also when standard output is a file and the printout sits in its buffer.
TEST(PairingPrintout, QrFileWarningTakesThePlaceOfThePathLine) {
  test_support::PrivateBus bus;
  const e2e::Simulator nobody(bus, {"--set", "advertise=none"});
  const Workstation workstation;
  const test_support::TempDir tmpdir{"vemri-journey-tmp"};
  const auto missing = tmpdir.path() / "missing";
  PairCommand pair(workstation, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, missing);
  ASSERT_TRUE(pair.wait_for_output("Connecting over Bluetooth", std::chrono::seconds(30)))
      << pair.out() << pair.err();
  const auto lines = lines_of(pair.out());
  const auto key_line = std::ranges::find_if(
      lines, [](const std::string& line) { return line.starts_with("Static key:  "); });
  ASSERT_GE(std::distance(key_line, lines.end()), 4) << pair.out();
  EXPECT_TRUE(
      key_line[1].ends_with(" WARN vemrid::pair could not write the QR file "
                            "error=\"protocol violation: cannot write the QR file\""))
      << pair.out();
  EXPECT_EQ(key_line[2], "");
  EXPECT_EQ(key_line[3], "Scan this with the Vemri app. Both devices will then show a");
}

// Without a radio no phone could ever scan the code: `vemrid pair` says why instead of
// showing one.
TEST(PairingPrintout, WithoutBluetoothTheCauseComesInsteadOfTheCode) {
  const struct {
    const char* name;
    const char* config;  // of the simulator; none: no system bus at all
    const char* cause;
  } cases[] = {
      {"no system bus", nullptr, "cause=\"no system bus\""},
      {"no adapter", R"({"adapter": {"present": false}})", "cause=\"no bluetooth adapter\""},
      {"adapter off", R"({"adapter": {"powered": false}})",
       "cause=\"the bluetooth adapter is off\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Workstation workstation;
    test_support::PrivateBus bus;
    std::optional<e2e::Simulator> simulator;
    const test_support::TempDir dir{"vemri-journey-radio"};
    std::string address = "unix:path=" + (workstation.scratch() / "no-bus").string();
    if (c.config != nullptr) {
      std::ofstream(dir.path() / "config.json") << c.config;
      simulator.emplace(
          bus, std::vector<std::string>{"--config", (dir.path() / "config.json").string()});
      address = bus.address();
    }
    auto env = workstation.env();
    env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", address);
    const auto pair = e2e::run({e2e::binary("apps/vemrid/vemrid").string(), "pair"}, env);
    EXPECT_EQ(pair.status, 1) << pair.out << pair.err;
    EXPECT_EQ(pair.out.find("Static key:"), std::string::npos) << pair.out;
    EXPECT_NE(pair.out.find("ERROR vemrid::pair bluetooth unavailable " + std::string(c.cause)),
              std::string::npos)
        << pair.out;
  }
}

}  // namespace
