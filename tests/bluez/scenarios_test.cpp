// The journeys a user makes, against a real bluetoothd on two virtual LE controllers: pairing
// with `vemrid pair`, then OpenSSH through the daemon while bluetoothd, the phone and the
// workstation's adapter come and go. Runs inside the guest (tests/bluez/run-vm).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest.hpp"
#include "harness.hpp"
#include "openssh.hpp"
#include "phone.hpp"

namespace {

namespace fs = std::filesystem;
using bluez_guest::limits;
using bluez_guest::PairedGuest;
using bluez_guest::radio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoIdentities = "The agent has no identities.\n";

// A signature requested in the background through the agent, as a user's ssh-keygen runs.
class PendingSignature {
 public:
  PendingSignature(const e2e::Workstation& workstation, const std::string& line)
      : started_(Clock::now()) {
    const auto dir = workstation.scratch();
    std::ofstream(dir / "pending.pub") << line << "\n";
    std::ofstream(dir / "pending.txt") << "signed while the radio changes\n";
    process_ = test_support::ChildProcess::spawn(
        {"/usr/bin/ssh-keygen", "-Y", "sign", "-n", "file", "-f", (dir / "pending.pub").string(),
         (dir / "pending.txt").string()},
        {.env = {{"SSH_AUTH_SOCK", workstation.agent_socket().string()}},
         .stdout_file = dir / "pending.out",
         .stderr_file = dir / "pending.err",
         .stdout_pipe = false,
         .fds = {}});
  }
  // The exit status once the command ended within the limit, and how long it took.
  std::optional<int> wait(std::chrono::seconds limit) { return process_.wait(limit); }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
  }

 private:
  Clock::time_point started_;
  test_support::ChildProcess process_;
};

class RealRadio : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_ = PairedGuest::get();
    ASSERT_NE(guest_, nullptr);
    daemon_ = guest_->start_daemon();
    ASSERT_TRUE(guest_->linked());
  }
  void TearDown() override {
    bluez_guest::bluetoothd_lived_through_the_scenario();
    if (guest_ != nullptr) guest_->phone().call("Configure", {"phone1", R"({"faults": null})"});
    if (HasFailure() && daemon_) {
      std::cerr << "vemrid output:\n"
                << daemon_->out() << daemon_->err() << "\nphone:\n"
                << guest_->phone().stderr_text() << "\n";
    }
    bluez_guest::stop(daemon_);
    radio(std::string("power ") + bluez_guest::kOtherRadio + " on");
  }

  // How many signature requests the phone has received (its verbose log says each).
  std::size_t sign_requests() const {
    const auto log = guest_->phone().stderr_text();
    std::size_t count = 0;
    for (auto at = log.find(R"("op": "sign")"); at != std::string::npos;
         at = log.find(R"("op": "sign")", at + 1)) {
      ++count;
    }
    return count;
  }
  // Starts a signature that the phone holds back, and waits until the phone has it.
  std::optional<PendingSignature> signature_held_by_the_phone() {
    const auto before = sign_requests();
    EXPECT_TRUE(
        guest_->phone().call("Configure", {"phone1", R"({"faults": {"sign": {"delay": 600}}})"}));
    std::optional<PendingSignature> pending;
    pending.emplace(guest_->workstation(), phone_lines().front());
    EXPECT_TRUE(e2e::eventually([&] { return sign_requests() > before; }, limits().prompt))
        << "the phone never received the signature request";
    return pending;
  }
  // The pending signature fails, well before the phone's own time limit would end it.
  void fails_promptly(PendingSignature& pending) {
    const auto status = pending.wait(limits().prompt);
    ASSERT_TRUE(status.has_value())
        << "the signature still waits after " << pending.elapsed().count() << " s";
    EXPECT_NE(*status, 0);
  }
  bool relinked_and_serving() const {
    return e2e::eventually([&] { return guest_->linked() && guest_->serves_phone_keys(); },
                           limits().link);
  }
  std::vector<std::string> phone_lines() const { return guest_->phone().active_key_lines(); }
  // `ssh` to an sshd in the guest, once with each of the phone's keys.
  void logs_in_with_each_key() {
    e2e::Sshd sshd(guest_->workstation().scratch(), limits().startup);
    ASSERT_TRUE(sshd.ready());
    for (const auto& line : phone_lines()) {
      sshd.authorize(line);
      const auto key = guest_->workstation().scratch() / "login.pub";
      std::ofstream(key) << line << "\n";
      const auto login = e2e::ssh_login(guest_->workstation(), sshd.port(),
                                        {"-o", "IdentitiesOnly=yes", "-i", key.string()});
      EXPECT_EQ(login.status, 0) << line << "\n" << login.err;
    }
  }

  PairedGuest* guest_ = nullptr;
  std::optional<e2e::Daemon> daemon_;
};

TEST_F(RealRadio, PairingShowedTheSameCodeOnBothSidesAndTheDaemonServesThePhone) {
  EXPECT_NE(guest_->pair_output().find("Paired. This workstation can now request signatures."),
            std::string::npos)
      << guest_->pair_output();
  EXPECT_EQ(guest_->phone_code().size(), 6u);
  EXPECT_EQ(guest_->listed(), guest_->phone_keys());
  for (const auto& line : phone_lines()) {
    EXPECT_TRUE(e2e::sign_and_verify(guest_->workstation(), line)) << line;
  }
}

TEST_F(RealRadio, SshLogsInWithEachKey) { logs_in_with_each_key(); }

// The phone cuts its frames at 512 bytes, the most an ATT MTU of 517 allows: pairing, listing
// (answers of several frames), signatures and a login (requests of several frames) all hold.
TEST_F(RealRadio, ThePhonesLargestFramesCarryPairingListingsSignaturesAndLogins) {
  bluez_guest::stop(daemon_);
  ASSERT_TRUE(guest_->pair_again(R"({"mtu": 517})"));
  daemon_ = guest_->start_daemon();
  ASSERT_TRUE(guest_->linked());
  EXPECT_EQ(guest_->listed(), guest_->phone_keys());
  for (const auto& line : phone_lines()) {
    EXPECT_TRUE(e2e::sign_and_verify(guest_->workstation(), line)) << line;
  }
  logs_in_with_each_key();
  // bluetoothd handed out its socket for RX (AcquireWrite), and the frames went through it.
  const auto socket =
      daemon_->events("DEBUG", "vemri_ble::btle", "frames go through the phone's write socket");
  ASSERT_FALSE(socket.empty()) << daemon_->out();
  EXPECT_NE(socket.back().rest.find("mtu=517"), std::string::npos) << socket.back().rest;
  EXPECT_TRUE(daemon_->events("DEBUG", "vemri_ble::btle", "no write socket").empty());
}

TEST_F(RealRadio, BluetoothdRestartedWhileLinkedIsNoticedAndTheLinkComesBack) {
  const auto line = phone_lines().front();
  const auto restarted = Clock::now();
  ASSERT_TRUE(radio("restart-bluetoothd"));
  EXPECT_TRUE(e2e::eventually([&] { return guest_->linked(); }, limits().link));
  EXPECT_TRUE(e2e::sign_and_verify(guest_->workstation(), line));
  bluez_guest::report_time_to_keys("bluetoothd restarted while linked, to a signature",
                                   Clock::now() - restarted);
  EXPECT_TRUE(relinked_and_serving()) << guest_->listed();
}

TEST_F(RealRadio, BluetoothdRestartedWhileASignatureIsPendingFailsItAtOnce) {
  auto pending = signature_held_by_the_phone();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(radio("restart-bluetoothd"));
  fails_promptly(*pending);
  ASSERT_TRUE(guest_->phone().call("Configure", {"phone1", R"({"faults": null})"}));
  EXPECT_TRUE(relinked_and_serving());
  EXPECT_TRUE(e2e::sign_and_verify(guest_->workstation(), phone_lines().front()));
}

// The phone's app goes (it unregisters from bluetoothd) or the phone's radio goes (switched off).
struct WalkAway {
  const char* name;
  const char* leave;  // a control method of the phone, or radio arguments
  const char* back;
  bool by_radio;
};

class PhoneWalksAway : public RealRadio, public ::testing::WithParamInterface<WalkAway> {
 protected:
  void leave() {
    const auto& how = GetParam();
    ASSERT_TRUE(how.by_radio ? radio(how.leave) : guest_->phone().call(how.leave, {"phone1"}));
  }
  void come_back() {
    const auto& how = GetParam();
    ASSERT_TRUE(how.by_radio ? radio(how.back) : guest_->phone().call(how.back, {"phone1"}));
  }
};

TEST_P(PhoneWalksAway, WhileIdleTheAgentEmptiesUntilThePhoneReturns) {
  leave();
  // The next listing finds the phone gone, if nothing showed it before.
  EXPECT_TRUE(e2e::eventually([&] { return guest_->workstation().ssh_add().out == kNoIdentities; },
                              limits().link));
  come_back();
  EXPECT_TRUE(relinked_and_serving()) << guest_->listed();
}

TEST_P(PhoneWalksAway, MidRequestTheSignatureFailsAndThePhoneIsUsedAgainOnItsReturn) {
  auto pending = signature_held_by_the_phone();
  ASSERT_TRUE(pending);
  leave();
  fails_promptly(*pending);
  ASSERT_TRUE(guest_->phone().call("Configure", {"phone1", R"({"faults": null})"}));
  come_back();
  EXPECT_TRUE(relinked_and_serving());
  EXPECT_TRUE(e2e::sign_and_verify(guest_->workstation(), phone_lines().front()));
}

INSTANTIATE_TEST_SUITE_P(Ways, PhoneWalksAway,
                         ::testing::Values(WalkAway{"AppUnregisters", "WalkAway", "ComeBack",
                                                    false},
                                           WalkAway{"RadioOff", "power 00:AA:01:01:00:01 off",
                                                    "power 00:AA:01:01:00:01 on", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The workstation's only adapter: the third controller, which the daemon would otherwise link
// through, is off meanwhile (until the test ends).
TEST_F(RealRadio, WorkstationAdapterOffThenOnAgain) {
  ASSERT_TRUE(radio(std::string("power ") + bluez_guest::kOtherRadio + " off"));
  ASSERT_TRUE(radio(std::string("power ") + bluez_guest::kWorkstationRadio + " off"));
  EXPECT_TRUE(e2e::eventually(
      [&] { return !guest_->linked() && guest_->workstation().ssh_add().out == kNoIdentities; },
      limits().link));
  // While the adapter stays off the daemon waits rather than spins: a few seconds of it cost
  // well under a second of processor time.
  const auto before = e2e::cpu_time(daemon_->process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_LT(e2e::cpu_time(daemon_->process().pid()) - before, std::chrono::milliseconds(1000));
  ASSERT_TRUE(radio(std::string("power ") + bluez_guest::kWorkstationRadio + " on"));
  EXPECT_TRUE(relinked_and_serving()) << guest_->listed();
}

// bluetoothd fills a known device's services from its own cache, not from what it advertises.
// It keeps a device it does not bond with only while it is connected: the daemon ends without
// disconnecting (it crashed), the phone's stored services are read while the link is up, and
// written back without ours once bluetoothd has stopped (its shutdown may drop the link before
// it stops, and forget the device then).
TEST_F(RealRadio, KnownPhoneWhoseCachedServicesLackOursIsStillFound) {
  daemon_->process().signal(SIGKILL);
  daemon_->wait(std::chrono::seconds(10));
  daemon_.reset();
  const fs::path storage = bluez_guest::kStorage;
  std::string text = e2e::read_text(storage / "info");
  const std::string ours = "6a4e3200-667b-11e3-949a-0800200c9a66;";
  if (const auto at = text.find(ours); at != std::string::npos) text.erase(at, ours.size());
  ASSERT_TRUE(radio("stop-bluetoothd"));
  // bluetoothd is started again whatever the storage gave.
  fs::create_directories(storage);
  std::ofstream(storage / "info") << text;
  fs::remove(storage.parent_path() / "cache" / storage.filename());
  ASSERT_TRUE(radio("start-bluetoothd"));
  ASSERT_NE(text.find("[General]"), std::string::npos) << "the phone was not stored: " << text;
  const auto line = phone_lines().front();
  const auto started = Clock::now();
  daemon_ = guest_->start_daemon();
  EXPECT_TRUE(e2e::sign_and_verify(guest_->workstation(), line));
  bluez_guest::report_time_to_keys(
      "a known phone with cached services lacking ours, from the start to a signature",
      Clock::now() - started);
  EXPECT_TRUE(relinked_and_serving()) << guest_->listed();
}

}  // namespace
