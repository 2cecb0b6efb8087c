// A real vemrid paired with the phone simulator on a private bus: OpenSSH clients, the link
// coming and going, the metadata cache and the control socket with vemri-cli.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "openssh.hpp"
#include "phone.hpp"
#include "sshkey/base64.hpp"
#include "sshkey/testing/bytes.hpp"
#include "text/text.hpp"
#include "vemri_crypto/fingerprint.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Daemon;
using e2e::eventually;
using e2e::key_words;
using e2e::Workstation;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

constexpr std::string_view kNoIdentities = "The agent has no identities.\n";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint64_t high_water_mark(const fs::path& state_dir) {
  const auto bytes = read_text(state_dir / "metadata.hwm");
  std::uint64_t mark = 0;
  for (const char c : bytes) mark = (mark << 8) | static_cast<std::uint8_t>(c);
  return mark;
}

// The daemon and the simulator's phone, paired: pairing.bin written from the simulator's keys,
// and the simulator expecting this workstation's pre-generated static key.
class Paired : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override {
    if (HasFailure() && daemon_) {
      std::cerr << "vemrid output:\n"
                << daemon_->out() << daemon_->err() << "\nsimulator:\n"
                << simulator_->stderr_text() << "\n";
    }
  }

  void start(bool same_phone, const std::vector<std::string>& simulator_args = {}) {
    simulator_.emplace(bus_, workstation_, simulator_args);
    auto pairing = simulator_->pairing();
    if (!same_phone) pairing.phone_static_key = vemri_core::Bytes(32, 0x33);
    workstation_.pair(pairing);
    daemon_.emplace(workstation_, e2e::Env{{"VEMRI_LOG", "vemrid=debug,vemri_ble=info"}});
    ASSERT_EQ(daemon_->wait(std::chrono::milliseconds(0)), std::nullopt) << daemon_->out();
    if (same_phone) {
      ASSERT_TRUE(connected()) << daemon_->out() << simulator_->stderr_text();
    }
  }

  bool link_up() const {
    return std::get<ControlResponse::Glance>(workstation_.ask({ControlRequest::Glance{}}).value)
        .connected;
  }
  bool connected() const {
    return eventually([&] { return link_up(); });
  }
  std::string listed() const { return workstation_.ssh_add().out; }
  std::string phone_keys() const {
    std::string lines;
    for (const auto& line : simulator_->active_key_lines()) lines += line + "\n";
    return key_words(lines);
  }
  std::string agent_keys() const { return key_words(listed()); }
  bool sign_and_verify(const std::string& line) const {
    return e2e::sign_and_verify(workstation_, line);
  }

  test_support::PrivateBus bus_;
  Workstation workstation_;
  std::optional<e2e::Simulator> simulator_;
  std::optional<Daemon> daemon_;
};

TEST_F(Paired, OpenSshUsesThePhonesKeys) {
  EXPECT_EQ(agent_keys(), phone_keys());
  const auto lines = simulator_->active_key_lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(sign_and_verify(line)) << line;

  e2e::Sshd sshd(workstation_.scratch());
  ASSERT_TRUE(sshd.ready());
  sshd.authorize(lines.front());
  const auto login = e2e::ssh_login(workstation_, sshd.port(), {});
  EXPECT_EQ(login.status, 0) << login.err;
}

TEST_F(Paired, RefusalFailsTheSignatureAndTheDaemonStaysUp) {
  const auto line = simulator_->active_key_lines().front();
  ASSERT_TRUE(simulator_->call("Configure",
                               {"phone1", R"({"faults": {"sign": {"refuse": "user declined"}}})"}));
  EXPECT_FALSE(sign_and_verify(line));
  EXPECT_EQ(daemon_->wait(std::chrono::milliseconds(0)), std::nullopt);
  ASSERT_TRUE(simulator_->call("Configure", {"phone1", R"({"faults": null})"}));
  EXPECT_TRUE(sign_and_verify(line));
}

TEST_F(Paired, WalkingAwayEmptiesTheAgentUntilThePhoneReturns) {
  ASSERT_TRUE(simulator_->call("WalkAway", {"phone1"}));
  EXPECT_TRUE(eventually([&] { return listed() == kNoIdentities && !link_up(); }))
      << daemon_->out();
  ASSERT_TRUE(simulator_->call("ComeBack", {"phone1"}));
  EXPECT_TRUE(connected()) << daemon_->out();
  EXPECT_TRUE(eventually([&] { return agent_keys() == phone_keys(); }));
}

TEST_F(Paired, MetadataIsFetchedCachedAndNeverRolledBack) {
  const auto bin = workstation_.state_dir() / "metadata.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(bin); })) << daemon_->out();
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(high_water_mark(workstation_.state_dir()), 1u);

  // Keys from the cache, and a fresh key's line that is the phone's own.
  const auto keys =
      std::get<ControlResponse::Keys>(workstation_.ask({ControlRequest::Keys{}}).value);
  ASSERT_EQ(keys.keys.size(), 2u);
  EXPECT_EQ(keys.keys[0].name, simulator_->get("phone1.key.0.comment"));
  EXPECT_EQ(keys.keys[1].algorithm, "ssh-rsa " + simulator_->get("phone1.key.1.bits"));
  EXPECT_EQ(workstation_.ask({ControlRequest::GetPub{simulator_->get("phone1.key.0.comment")}}),
            (ControlResponse{ControlResponse::PubKey{simulator_->get("phone1.key.0.openssh")}}));

  // A generated key raises the generation; the refresh after it is cached.
  const auto generated = workstation_.ask({ControlRequest::Generate{"ed25519", 0, "made-here"}});
  ASSERT_TRUE(std::holds_alternative<ControlResponse::Generated>(generated.value));
  EXPECT_TRUE(daemon_->wait_for("INFO", "vemrid::control", "metadata refreshed generation=2"));
  EXPECT_EQ(high_water_mark(workstation_.state_dir()), 2u);

  // A phone that goes back to an older generation is not believed.
  ASSERT_TRUE(simulator_->call("Configure", {"phone1", R"({"generation": 0})"}));
  const auto again = workstation_.ask({ControlRequest::Generate{"ed25519", 0, "made-again"}});
  ASSERT_TRUE(std::holds_alternative<ControlResponse::Generated>(again.value));
  EXPECT_TRUE(daemon_->wait_for("WARN", "vemrid::control", "refreshed metadata was not accepted"));
  EXPECT_EQ(high_water_mark(workstation_.state_dir()), 2u);
}

TEST_F(Paired, ControlRelaysToThePhone) {
  // Without a cached bundle the key list comes from the phone itself.
  const auto bin = workstation_.state_dir() / "metadata.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(bin); }));
  fs::remove(bin);
  const auto keys =
      std::get<ControlResponse::Keys>(workstation_.ask({ControlRequest::Keys{}}).value).keys;
  ASSERT_EQ(keys.size(), simulator_->active_key_lines().size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string key = "phone1.key." + std::to_string(i) + ".";
    EXPECT_EQ(keys[i].fingerprint, vemri_crypto::fingerprint::fingerprint_of(
                                       sshkey::testing::hex(simulator_->get(key + "blob_hex"))));
    EXPECT_EQ(keys[i].comment, simulator_->get(key + "comment"));
    EXPECT_EQ(keys[i].state, "active");
  }

  const auto status =
      std::get<ControlResponse::Status>(workstation_.ask({ControlRequest::Status{}}).value);
  EXPECT_EQ(status.phone,
            "connected, " + std::to_string(simulator_->active_key_lines().size()) + " key(s)");
  const auto authorized = workstation_.ask({ControlRequest::Authorize{5}});
  ASSERT_TRUE(std::holds_alternative<ControlResponse::Authorized>(authorized.value));
  EXPECT_EQ(std::get<ControlResponse::Authorized>(authorized.value).description,
            "signing allowed for 5 minutes");
  EXPECT_EQ(
      std::get<ControlResponse::Status>(workstation_.ask({ControlRequest::Status{}}).value).window,
      "signing allowed for 5 minutes");
}

TEST_F(Paired, VemriCliEndToEnd) {
  ASSERT_TRUE(eventually([&] { return fs::exists(workstation_.state_dir() / "metadata.bin"); }));
  const auto status = workstation_.cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("phone           connected, "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("metadata        fresh (generation 1"), std::string::npos);

  const std::string name = simulator_->get("phone1.key.0.comment");
  const auto keys = workstation_.cli({"keys"});
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find(name + "\tssh-ed25519\n"), std::string::npos) << keys.out;

  const auto pub = workstation_.cli({"getpub", name});
  ASSERT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(pub.out, simulator_->get("phone1.key.0.openssh") + "\n");
  const auto line_file = workstation_.scratch() / "fresh.pub";
  std::ofstream(line_file) << pub.out;
  const auto keygen =
      e2e::run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", line_file.string()});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  const auto fingerprint = workstation_.cli({"fingerprint", name});
  EXPECT_EQ(fingerprint.out.substr(0, fingerprint.out.find(' ')),
            keygen.out.substr(keygen.out.find(' ') + 1, 50));

  const auto authorized = workstation_.cli({"authorize", "--minutes", "5"});
  EXPECT_EQ(authorized.out, "authorized: signing allowed for 5 minutes\n") << authorized.err;

  const auto generated = workstation_.cli({"generate", "--type", "rsa", "--name", "big"});
  EXPECT_EQ(generated.status, 0) << generated.err;
  EXPECT_TRUE(generated.out.starts_with("ssh-rsa AAAA")) << generated.out;
  EXPECT_TRUE(generated.out.ends_with(" big\n"));
  EXPECT_NE(generated.err.find("generating RSA-4096 on the phone; this can take a minute...\n"),
            std::string::npos);
}

// A stop signal while a signature is being made: what `systemctl --user stop` sends (SIGTERM),
// Ctrl-C (SIGINT) and a terminal that closes (SIGHUP). The daemon stops accepting, lets the
// signature end (or, when the phone never answers, fails it after a short limit), disconnects
// the phone, removes both socket files and exits with status 0.
class Stopping : public Paired {
 protected:
  // Starts a signature that the phone holds as the fault says, and returns once the phone has
  // the request.
  std::future<bool> signature_in_flight(const std::string& fault) {
    EXPECT_TRUE(
        simulator_->call("Configure", {"phone1", R"({"faults": {"sign": )" + fault + "}}"}));
    EXPECT_TRUE(simulator_->call("ClearLog", {"phone1"}));
    const auto line = simulator_->active_key_lines().front();
    auto signed_line =
        std::async(std::launch::async, [this, line] { return sign_and_verify(line); });
    EXPECT_TRUE(eventually([&] {
      return simulator_->reply("Requests", {"phone1"}).find(R"("op": "sign")") != std::string::npos;
    })) << daemon_->out();
    return signed_line;
  }

  // Sends the signal and checks how the daemon ended.
  void stop_with(int signal, std::chrono::milliseconds limit) {
    daemon_->process().signal(signal);
    ASSERT_EQ(daemon_->wait(limit), 0) << daemon_->out();
    EXPECT_FALSE(fs::exists(workstation_.agent_socket()));
    EXPECT_FALSE(fs::exists(workstation_.control_socket()));
    EXPECT_EQ(simulator_->get("phone1.connected"), "false");
    EXPECT_EQ(daemon_->events("INFO", "vemrid", "stopping").size(), 1u) << daemon_->out();
    EXPECT_EQ(daemon_->events("ERROR", "vemrid", "").size(), 0u) << daemon_->out();
  }
};

TEST_F(Stopping, EachStopSignalLetsTheSignatureEndThenLeavesNothingBehind) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    if (!daemon_) {
      daemon_.emplace(workstation_, e2e::Env{{"VEMRI_LOG", "vemrid=debug,vemri_ble=info"}});
      ASSERT_TRUE(connected()) << daemon_->out();
    }
    auto signed_line = signature_in_flight(R"({"delay": 1.5})");
    stop_with(signal, std::chrono::seconds(20));
    EXPECT_TRUE(signed_line.get()) << daemon_->out();
    daemon_.reset();
  }
}

TEST_F(Stopping, ASignatureThePhoneNeverAnswersFailsAfterTheLimit) {
  auto signed_line = signature_in_flight(R"({"silent": true})");
  const auto sent = std::chrono::steady_clock::now();
  stop_with(SIGTERM, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
  EXPECT_FALSE(signed_line.get());
  EXPECT_EQ(daemon_->events("WARN", "vemrid", "stopping with requests still in flight").size(), 1u)
      << daemon_->out();
}

// Clients with no request being worked on: an ssh client that keeps its agent connection open
// and says nothing, and clients that sent only half a frame, on both sockets. A stop waits for
// none of them, only for a signature that is at the phone, and then ends them all.
TEST_F(Stopping, OnlyARequestAtThePhoneIsWaitedForNotIdleOrHalfSentClients) {
  const std::string half_agent_frame("\0\0\0\x09\x0d\0\0", 7);
  const std::string half_control_frame("\0\0\0\x07sta", 7);
  for (const bool signing : {true, false}) {
    SCOPED_TRACE(signing ? "a signature at the phone" : "no request");
    if (!daemon_) {
      daemon_.emplace(workstation_, e2e::Env{{"VEMRI_LOG", "vemrid=debug,vemri_ble=info"}});
      ASSERT_TRUE(connected()) << daemon_->out();
    }
    std::vector<e2e::SocketClient> clients;
    for (const auto& socket : {workstation_.agent_socket(), workstation_.control_socket()}) {
      clients.emplace_back(socket);
      clients.emplace_back(socket);
    }
    clients[1].send(half_agent_frame);
    clients[3].send(half_control_frame);
    std::future<bool> signed_line;
    if (signing) signed_line = signature_in_flight(R"({"delay": 1.5})");
    // Each socket accepts in turn: an exchange after the clients finds them accepted.
    EXPECT_EQ(agent_keys(), phone_keys());
    EXPECT_TRUE(link_up());

    const auto signalled = std::chrono::steady_clock::now();
    stop_with(SIGTERM, std::chrono::seconds(20));
    const auto stopped_after = std::chrono::steady_clock::now() - signalled;
    if (signing) {
      EXPECT_TRUE(signed_line.get()) << daemon_->out();
    }
    EXPECT_TRUE(daemon_->events("WARN", "vemrid", "stopping with requests still in flight").empty())
        << daemon_->out();
    // Waiting for any of the clients would take the whole limit.
    EXPECT_LT(stopped_after, std::chrono::seconds(5)) << daemon_->out();
    daemon_.reset();
  }
}

// Key comments that would steer a terminal or forge a line of their own, as the phone sends
// them: ssh-add prints one line per key, none with a control character.
class PairedWithHostileComments : public Paired {
 protected:
  void SetUp() override {
    start(true, {"--set", R"(keys=[{"type": "ed25519", "comment": "osc\u001b]0;PWNED\u0007"},)"
                          R"({"type": "ed25519", "comment": "nl\nssh-ed25519 AAAAforged"},)"
                          R"({"type": "ed25519", "comment": "c1\u009b31m del\u007f."}])"});
  }
};

TEST_F(PairedWithHostileComments, SshAddPrintsOneLinePerKeyAndNoControlCharacter) {
  const auto listed = workstation_.ssh_add();
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(text::printable(listed.out).size() + 3, listed.out.size())
      << "nothing but the three line feeds is a control character";
  const char* shown[] = {"osc]0;PWNED", "nlssh-ed25519 AAAAforged", "c131m del."};
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    // The key itself exactly as the phone has it.
    const auto blob =
        sshkey::testing::hex(simulator_->get("phone1.key." + std::to_string(i) + ".blob_hex"));
    expected += "ssh-ed25519 " + sshkey::base64::encode(blob, true) + " " + shown[i] + "\n";
  }
  EXPECT_EQ(listed.out, expected);
}

class PairedWithAnotherPhone : public Paired {
 protected:
  void SetUp() override { start(false); }
};

TEST_F(PairedWithAnotherPhone, IsNeverUsed) {
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_FALSE(link_up());
  EXPECT_EQ(listed(), kNoIdentities);
  EXPECT_EQ(simulator_->get("phone1.session_established"), "false");
}

}  // namespace
