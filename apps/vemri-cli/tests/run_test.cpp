#include "vemri_cli/run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_daemon.hpp"
#include "test_support/scoped_env.hpp"

namespace {

using namespace cli_test;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemri_ipc::KeyRecord;
std::string usage() {
  FakeDaemon cli;
  EXPECT_EQ(cli.call({}), 0);
  return cli.out.str();
}

Answer keys_answer() {
  return ControlResponse{ControlResponse::Keys{{
      KeyRecord{"work", "ssh-ed25519", "SHA256:aaa", "me@laptop", "active"},
      KeyRecord{"tab\tname", "rsa-sha2-512", "SHA256:bbb", "say \"hi\"\x01", "revoked"},
  }}};
}

const std::string unknown_tail = "'; try --help\n";

TEST(Dispatch, HelpVersionAndRefusalsNeedNoDaemon) {
  const std::string u = usage();
  const std::string pairing =
      "vemri-cli: pairing needs the radio directly; run 'vemrid pair' with the daemon stopped\n";
  const std::string getpub_usage = "vemri-cli: usage: vemri-cli getpub NAME [--out FILE]\n";
  const Case cases[] = {
      {{"help"}, none, 0, u, "", {}},
      {{"-h"}, none, 0, u, "", {}},
      {{"--help"}, none, 0, u, "", {}},
      {{"--version"}, none, 0, "vemri-cli 0.2.0\n", "", {}},
      {{"-V"}, none, 0, "vemri-cli 0.2.0\n", "", {}},
      {{"help", "keys"}, none, 1, "", "vemri-cli: unknown command 'help" + unknown_tail, {}},
      {{"--help", "x"}, none, 1, "", "vemri-cli: unknown command '--help" + unknown_tail, {}},
      {{"-V", "x"}, none, 1, "", "vemri-cli: unknown command '-V" + unknown_tail, {}},
      {{"--version", "x"}, none, 1, "", "vemri-cli: unknown command '--version" + unknown_tail, {}},
      {{"pair"}, none, 1, "", pairing, {}},
      {{"pair", "--force", "x"}, none, 1, "", pairing, {}},
      {{"status", "x"}, none, 1, "", "vemri-cli: unknown command 'status" + unknown_tail, {}},
      {{"devices", "x"}, none, 1, "", "vemri-cli: unknown command 'devices" + unknown_tail, {}},
      {{"fingerprint"}, none, 1, "", "vemri-cli: unknown command 'fingerprint" + unknown_tail, {}},
      {{"fingerprint", "a", "b"},
       none,
       1,
       "",
       "vemri-cli: unknown command 'fingerprint" + unknown_tail,
       {}},
      {{"getpub"}, none, 1, "", "vemri-cli: unknown command 'getpub" + unknown_tail, {}},
      {{"getpub", "a", "b"}, none, 1, "", getpub_usage, {}},
      {{"getpub", "a", "--file", "f"}, none, 1, "", getpub_usage, {}},
      {{"getpub", "a", "--out", "f", "x"}, none, 1, "", getpub_usage, {}},
      {{"Status"}, none, 1, "", "vemri-cli: unknown command 'Status" + unknown_tail, {}},
      {{""}, none, 1, "", "vemri-cli: unknown command '" + unknown_tail, {}},
      {{"keys", "-l"}, none, 1, "", "vemri-cli: unknown flag '-l'\n", {}},
      {{"keys", "--long", "--long=1"}, none, 1, "", "vemri-cli: unknown flag '--long=1'\n", {}},
      {{"getpub", "\xff"}, none, 1, "", "vemri-cli: arguments must be UTF-8 text\n", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Usage, HasItsFixedLinesAndColumns) {
  const std::string text = usage();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 26u);
  ASSERT_TRUE(text.ends_with("\n\n"));
  EXPECT_EQ(lines[0], "vemri-cli 0.2.0 — talk to the Vemri daemon");
  EXPECT_EQ(lines[2], "USAGE:");
  EXPECT_EQ(lines[12], "    vemri-cli generate --type ed25519 --name NAME");
  EXPECT_EQ(lines[13], "    vemri-cli generate --type rsa --bits 4096 --name NAME");
  EXPECT_EQ(lines[19], "Pairing needs the radio directly and is done with 'vemrid pair'.");
  EXPECT_EQ(lines[21], "ENVIRONMENT:");
  for (const std::size_t i : {1u, 18u, 20u, 25u}) EXPECT_EQ(lines[i], "") << i + 1;
  // Descriptions start in column 41 of the USAGE block and column 24 of the ENVIRONMENT block.
  for (std::size_t i = 3; i <= 17; ++i) {
    if (i == 12 || i == 13) continue;
    ASSERT_GT(lines[i].size(), 40u) << i + 1;
    EXPECT_EQ(lines[i][39], ' ') << i + 1;
    EXPECT_NE(lines[i][40], ' ') << i + 1;
    EXPECT_EQ(lines[i].find_first_not_of(' '), i == 14 || i == 16 ? 40u : 4u) << i + 1;
  }
  for (std::size_t i = 22; i <= 24; ++i) {
    EXPECT_EQ(lines[i][22], ' ') << i + 1;
    EXPECT_NE(lines[i][23], ' ') << i + 1;
  }
  EXPECT_EQ(lines[15],
            "    vemri-cli setup                     Windows: make Vemri the agent for new");
  EXPECT_EQ(lines[22], "    XDG_RUNTIME_DIR    Where the daemon's control socket lives (Linux; on");
}

// Sets SSH_AUTH_SOCK for one test and puts the old value back afterwards.
class StatusTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv auth_sock_{"SSH_AUTH_SOCK"};
};

TEST_F(StatusTest, PrintsLabelledLines) {
  setenv("SSH_AUTH_SOCK", "/run/user/1/vemri/agent.sock ", 1);
  const Answer usual = ControlResponse{ControlResponse::Status{
      "/run/user/1/vemri/agent.sock", "connected (Pixel)", "verified 2 minutes ago", "", ""}};
  check({{"status"},
         usual,
         0,
         "agent endpoint  /run/user/1/vemri/agent.sock\n"
         "this shell      Vemri\n"
         "phone           connected (Pixel)\n"
         "metadata        verified 2 minutes ago\n"
         "window          none active\n",
         "",
         ControlRequest{ControlRequest::Status{}}});

  setenv("SSH_AUTH_SOCK", "/tmp/other", 1);
  const Answer full = ControlResponse{
      ControlResponse::Status{"/a.sock", "disconnected", "STALE", "10 minutes left", "//pipe"}};
  check({{"status"},
         full,
         0,
         "agent endpoint  /a.sock\n"
         "this shell      not Vemri: SSH_AUTH_SOCK=/tmp/other\n"
         "pageant         //pipe\n"
         "phone           disconnected\n"
         "metadata        STALE\n"
         "window          10 minutes left\n",
         "",
         ControlRequest{ControlRequest::Status{}}});
}

TEST_F(StatusTest, FailuresPrintNothingOnStandardOutput) {
  const ControlRequest status{ControlRequest::Status{}};
  const Case cases[] = {
      {{"status"},
       std::unexpected(std::string("cannot reach vemrid at /x: refused\nis the daemon running?")),
       1,
       "",
       "vemri-cli: cannot reach vemrid at /x: refused\nis the daemon running?\n",
       status},
      {{"status"},
       error_answer("phone unavailable"),
       1,
       "",
       "vemri-cli: phone unavailable\n",
       status},
      {{"status"}, keys_answer(), 1, "", "vemri-cli: unexpected answer from the daemon\n", status},
  };
  for (const auto& c : cases) check(c);
}

TEST(Keys, PrintsTextAndJsonLayouts) {
  const ControlRequest keys{ControlRequest::Keys{}};
  const Answer empty = ControlResponse{ControlResponse::Keys{}};
  const std::string json =
      "[\n"
      "  {\n"
      "    \"name\": \"work\",\n"
      "    \"algorithm\": \"ssh-ed25519\",\n"
      "    \"fingerprint\": \"SHA256:aaa\",\n"
      "    \"comment\": \"me@laptop\",\n"
      "    \"state\": \"active\"\n"
      "  },\n"
      "  {\n"
      "    \"name\": \"tab\\tname\",\n"
      "    \"algorithm\": \"rsa-sha2-512\",\n"
      "    \"fingerprint\": \"SHA256:bbb\",\n"
      "    \"comment\": \"say \\\"hi\\\"\\u0001\",\n"
      "    \"state\": \"revoked\"\n"
      "  }\n"
      "]\n";
  const Case cases[] = {
      {{"keys"}, keys_answer(), 0, "work\tssh-ed25519\ntab\tname\trsa-sha2-512\n", "", keys},
      {{"keys", "--long"},
       keys_answer(),
       0,
       "work\tssh-ed25519\tSHA256:aaa\tactive\ntab\tname\trsa-sha2-512\tSHA256:bbb\trevoked\n",
       "",
       keys},
      {{"keys", "--json"}, keys_answer(), 0, json, "", keys},
      {{"keys", "--long", "--json"}, keys_answer(), 0, json, "", keys},
      {{"keys", "--json", "--json", "--long"}, keys_answer(), 0, json, "", keys},
      {{"keys"}, empty, 0, "no keys\n", "", keys},
      {{"keys", "--long"}, empty, 0, "no keys\n", "", keys},
      {{"keys", "--json"}, empty, 0, "[\n]\n", "", keys},
      {{"keys"},
       error_answer("never synchronised"),
       1,
       "",
       "vemri-cli: never synchronised\n",
       keys},
      {{"keys", "--json"},
       ControlResponse{ControlResponse::Devices{}},
       1,
       "",
       "vemri-cli: unexpected answer from the daemon\n",
       keys},
  };
  for (const auto& c : cases) check(c);
}

TEST(GetPub, PrintsTheLineOrAddsTheStaleHint) {
  const ControlRequest work{ControlRequest::GetPub{"work key"}};
  const std::string hint = "\n\nConnect your Vemri phone to refresh the key database.\n";
  const Case cases[] = {
      {{"getpub", "work key"},
       ControlResponse{ControlResponse::PubKey{"ssh-ed25519 AAAA work"}},
       0,
       "ssh-ed25519 AAAA work\n",
       "",
       work},
      {{"getpub", "work key"},
       error_answer("no key named 'work key' (metadata STALE: 3 days old)"),
       1,
       "",
       "vemri-cli: no key named 'work key' (metadata STALE: 3 days old)" + hint,
       work},
      {{"getpub", "work key"},
       std::unexpected(std::string("metadata never synchronised")),
       1,
       "",
       "vemri-cli: metadata never synchronised" + hint,
       work},
      {{"getpub", "work key"},
       error_answer("metadata stale"),
       1,
       "",
       "vemri-cli: metadata stale\n",
       work},
      {{"getpub", "work key"},
       ControlResponse{ControlResponse::Generated{"l", "f", "n"}},
       1,
       "",
       "vemri-cli: unexpected answer from the daemon\n",
       work},
  };
  for (const auto& c : cases) check(c);
}

TEST(GetPub, WritesTheLineToAFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vemri-cli-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "key.pub";
  {
    std::ofstream old(file);
    old << "an older and much longer content\n";
  }
  const ControlRequest request{ControlRequest::GetPub{"k"}};
  const Answer line = ControlResponse{ControlResponse::PubKey{"ssh-ed25519 AAAA k"}};
  check({{"getpub", "k", "--out", file.native()}, line, 0, "", "", request});
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ssh-ed25519 AAAA k\n");

  const std::string missing = (dir / "no" / "such.pub").native();
  check({{"getpub", "k", "--out", missing},
         line,
         1,
         "",
         "vemri-cli: cannot write " + missing + ": No such file or directory (os error 2)\n",
         request});
  std::filesystem::remove_all(dir);
}

TEST(Setup, AlwaysFailsWithTheExplanation) {
  const std::string explanation =
      "vemri-cli: setup is a Windows command; on Linux put\n"
      "    export SSH_AUTH_SOCK=\"$XDG_RUNTIME_DIR/vemri/agent.sock\"\n"
      "in your shell profile and start vemrid from your session\n";
  const Case cases[] = {
      {{"setup"}, none, 1, "", explanation, {}},
      {{"setup", "--undo"}, none, 1, "", explanation, {}},
      {{"setup", "--undo", "x"},
       none,
       1,
       "",
       "vemri-cli: unknown flag '--undo'; usage: vemri-cli setup [--undo]\n",
       {}},
      {{"setup", "--force"},
       none,
       1,
       "",
       "vemri-cli: unknown flag '--force'; usage: vemri-cli setup [--undo]\n",
       {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Output, UnwritableStandardOutputFailsTheCommand) {
  FakeDaemon cli;
  cli.out.setstate(std::ios::badbit);
  EXPECT_EQ(cli.call({"--version"}), 1);
  EXPECT_EQ(cli.err.str(), "vemri-cli: cannot write to standard output\n");
}

}  // namespace
