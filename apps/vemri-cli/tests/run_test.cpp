/*
 * Runs the command-line client end to end against a FakeDaemon and checks everything it shows and
 * sends. Each case gives the arguments, the daemon's scripted answer, the expected exit status,
 * standard output and standard error, and the control request the daemon should receive. The cases
 * cover help and version, refusals that need no daemon, the status, keys, devices, fingerprint,
 * getpub, generate, authorize and setup commands, and the removal of C0 and C1 control characters
 * from every text that reaches the terminal. The GetPubOut fixture checks how getpub --out
 * replaces a file, how it writes through links and FIFOs, and what it leaves behind when it fails.
 */
#include "vemri_cli/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fake_daemon.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri/version.hpp"

namespace {

using namespace cli_test;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemri_ipc::KeyRecord;
// Running the client with no arguments must exit 0 and print the help; the help cases compare
// against this text, and the Usage test checks its layout line by line.
std::string usage() {
  FakeDaemon cli;
  EXPECT_EQ(cli.call({}), 0);
  return cli.out.str();
}

// The second record puts a tab in the name and a quote and \x01 in the comment, so the text
// layouts must drop the tab ("tabname") and the JSON layout must escape all three; the status
// tests also use this answer as one of the wrong kind.
Answer keys_answer() {
  return ControlResponse{ControlResponse::Keys{{
      KeyRecord{"work", "ssh-ed25519", "SHA256:aaa", "me@laptop", "active"},
      KeyRecord{"tab\tname", "rsa-sha2-512", "SHA256:bbb", "say \"hi\"\x01", "revoked"},
  }}};
}

// The quoted command goes before this tail in every unknown-command message, so an empty argument
// gives "unknown command ''; try --help".
const std::string unknown_tail = "'; try --help\n";

TEST(Dispatch, HelpVersionAndRefusalsNeedNoDaemon) {
  const std::string u = usage();
  const std::string pairing =
      "vemri-cli: pairing needs the radio directly; run 'vemrid pair' with the daemon stopped\n";
  const std::string getpub_usage = "vemri-cli: usage: vemri-cli getpub NAME [--out FILE]\n";
  // Help and version count only when they stand alone: any further argument makes them unknown
  // commands. A lone "fingerprint" or "getpub" is unknown, while getpub with a name but wrong
  // extras gets its own usage line. Commands are case-sensitive, --long may repeat but "--long=1"
  // is not a form of it, and a byte that is not UTF-8 is refused before the command is looked at.
  const Case cases[] = {
      {{"help"}, none, 0, u, "", {}},
      {{"-h"}, none, 0, u, "", {}},
      {{"--help"}, none, 0, u, "", {}},
      {{"--version"}, none, 0, "vemri-cli " VEMRI_VERSION "\n", "", {}},
      {{"-V"}, none, 0, "vemri-cli " VEMRI_VERSION "\n", "", {}},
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
  // The text ends in "\n\n", so getline yields 26 lines and the last of them (index 25) is the
  // empty one.
  ASSERT_EQ(lines.size(), 26u);
  ASSERT_TRUE(text.ends_with("\n\n"));
  EXPECT_EQ(lines[0], "vemri-cli " VEMRI_VERSION " — talk to the Vemri daemon");
  EXPECT_EQ(lines[2], "USAGE:");
  EXPECT_EQ(lines[12], "    vemri-cli generate --type ed25519 --name NAME");
  EXPECT_EQ(lines[13], "    vemri-cli generate --type rsa --bits 4096 --name NAME");
  EXPECT_EQ(lines[19], "Pairing needs the radio directly and is done with 'vemrid pair'.");
  EXPECT_EQ(lines[21], "ENVIRONMENT:");
  // Blank lines separate the header, the USAGE block, the pairing note and the ENVIRONMENT block;
  // "<< i + 1" reports a failure by its 1-based line number.
  for (const std::size_t i : {1u, 18u, 20u, 25u}) EXPECT_EQ(lines[i], "") << i + 1;
  // Descriptions start in column 41 of the USAGE block and column 24 of the ENVIRONMENT block.
  for (std::size_t i = 3; i <= 17; ++i) {
    if (i == 12 || i == 13) continue;
    // More than 40 characters guarantees that indices 39 and 40 exist before they are read.
    ASSERT_GT(lines[i].size(), 40u) << i + 1;
    EXPECT_EQ(lines[i][39], ' ') << i + 1;
    EXPECT_NE(lines[i][40], ' ') << i + 1;
    EXPECT_EQ(lines[i].find_first_not_of(' '), i == 14 || i == 16 ? 40u : 4u) << i + 1;
  }
  // ENVIRONMENT entries have a space at index 22 and text from index 23, i.e. column 24.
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
  // The trailing space shows that the variable is trimmed before it is compared with the endpoint,
  // so this shell still counts as Vemri.
  setenv("SSH_AUTH_SOCK", "/run/user/1/vemri/agent.sock ", 1);
  // The Status fields are, in order: endpoint, phone, metadata, window and pageant. An empty
  // window prints "none active" and an empty pageant prints no pageant line at all.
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

  // A socket other than the endpoint is named in the "this shell" line. A pageant value adds its
  // line between "this shell" and "phone".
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
  // There are three ways to fail: the daemon cannot be reached (its multi-line text is kept as it
  // is), it sends an error answer, or it sends an answer of another kind. Each exits 1 with
  // nothing on standard output.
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
  // The plain layout shows the name and the algorithm separated by a tab, and --long adds the
  // fingerprint and the state but not the comment. --json wins over --long and may repeat. An
  // empty list prints "no keys" in the text layouts and an empty array in JSON.
  const Case cases[] = {
      {{"keys"}, keys_answer(), 0, "work\tssh-ed25519\ntabname\trsa-sha2-512\n", "", keys},
      {{"keys", "--long"},
       keys_answer(),
       0,
       "work\tssh-ed25519\tSHA256:aaa\tactive\ntabname\trsa-sha2-512\tSHA256:bbb\trevoked\n",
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

// A name from the phone that would start a second line and steer the terminal.
const std::string hostile_name = "evil\nssh-ed25519 AAAA intruder\x1b[2J\xC2\x9B";
// Every C0 and C1 control is dropped: the newline, ESC and the two-byte U+009B (\xC2\x9B) go,
// while the printable "[2J" stays, so the forged second line ends up joined to the first.
const std::string hostile_shown = "evilssh-ed25519 AAAA intruder[2J";
const std::string hostile_refusal = "vemri-cli: the name of key '" + hostile_shown +
                                    "' holds control characters, so it cannot go on an "
                                    "authorized_keys line\n";

TEST(PhoneNames, ReachTheTerminalWithoutControlCharacters) {
  const ControlRequest keys{ControlRequest::Keys{}};
  const ControlRequest getpub{ControlRequest::GetPub{hostile_name}};
  const Answer list = ControlResponse{ControlResponse::Keys{
      {KeyRecord{hostile_name, "ssh-ed25519", "SHA256:ccc", "note", "active"}}}};
  const Answer line = ControlResponse{ControlResponse::PubKey{"ssh-ed25519 AAAA " + hostile_name}};
  // In the text layouts the name is shown stripped, while JSON keeps it exact by escaping it.
  // fingerprint finds the key by its exact name or by its comment ("note") and prints the stripped
  // name. getpub refuses any name holding a control character, even a plain tab, because the
  // printed line could not be one authorized_keys line.
  const Case cases[] = {
      {{"keys"}, list, 0, hostile_shown + "\tssh-ed25519\n", "", keys},
      {{"keys", "--long"},
       list,
       0,
       hostile_shown + "\tssh-ed25519\tSHA256:ccc\tactive\n",
       "",
       keys},
      // JSON escaping keeps the name exact and harmless, C1 controls included.
      {{"keys", "--json"},
       list,
       0,
       "[\n  {\n"
       "    \"name\": \"evil\\nssh-ed25519 AAAA intruder\\u001b[2J\\u009b\",\n"
       "    \"algorithm\": \"ssh-ed25519\",\n"
       "    \"fingerprint\": \"SHA256:ccc\",\n"
       "    \"comment\": \"note\",\n"
       "    \"state\": \"active\"\n"
       "  }\n]\n",
       "",
       keys},
      {{"fingerprint", hostile_name}, list, 0, "SHA256:ccc " + hostile_shown + "\n", "", keys},
      {{"fingerprint", "note"}, list, 0, "SHA256:ccc " + hostile_shown + "\n", "", keys},
      {{"getpub", hostile_name}, line, 1, "", hostile_refusal, getpub},
      {{"getpub", "tab\tname"},
       ControlResponse{ControlResponse::PubKey{"ssh-ed25519 AAAA tab\tname"}},
       1,
       "",
       "vemri-cli: the name of key 'tabname' holds control characters, so it cannot go on an "
       "authorized_keys line\n",
       ControlRequest{ControlRequest::GetPub{"tab\tname"}}},
  };
  for (const auto& c : cases) check(c);
}

// Texts from the phone (a window's description, a refusal's reason, a key's name) and from the
// user (names, arguments, the environment) reach the terminal without what would steer it or
// forge a line: C0 and C1 controls alike.
TEST_F(StatusTest, OutsideTextsReachTheTerminalWithoutControlCharacters) {
  // The ESC in the variable must not reach the "this shell" line either.
  setenv("SSH_AUTH_SOCK", "/tmp/other\x1b[8m", 1);
  // This holds an OSC title sequence ended by BEL, an SGR colour, a newline that forges a line,
  // and the C1 CSI U+009B. The literal is split because a hex escape takes every hex digit that
  // follows, so "\x9b2J" would not be read as U+009B followed by "2J".
  const std::string steering =
      "\x1b]0;owned\x07\x1b[31m\nforged: line\xc2\x9b"
      "2J";
  // This is steering with ESC, BEL, the newline and U+009B removed.
  const std::string shown = "]0;owned[31mforged: line2J";
  const ControlRequest status{ControlRequest::Status{}};
  const ControlRequest keys{ControlRequest::Keys{}};
  const ControlRequest authorize{ControlRequest::Authorize{5}};
  const Answer report = ControlResponse{ControlResponse::Status{
      "/a.sock" + steering, "link established but not answering: " + steering, "fresh" + steering,
      "window" + steering, "pipe" + steering}};
  const Answer listed = ControlResponse{
      ControlResponse::Keys{{KeyRecord{"work", "ssh-ed25519", "SHA256:aaa", "c", "active"}}}};
  const Answer made = ControlResponse{
      ControlResponse::Generated{"ssh-ed25519 AAAA k" + steering, "SHA256:new", "k" + steering}};
  const Answer devices =
      ControlResponse{ControlResponse::Devices{{{"phone" + steering, "SHA256:d", false}}}};
  const std::string typed = "k2\nssh-ed25519 AAAA evil\x1b[2J";
  const std::string typed_shown = "k2ssh-ed25519 AAAA evil[2J";
  const std::string approve = "approve the request on the phone...\n";
  const std::string cannot_go_on =
      "' holds control characters, so it cannot go on an authorized_keys line\n";
  // The "asking the phone" notice goes to standard error before the phone answers, so it stays
  // even when authorizing fails. Texts echoed back in argument errors (unknown command, unknown
  // flag, bad number, missing value) are stripped just as the phone's texts are.
  const Case cases[] = {
      {{"status"},
       report,
       0,
       "agent endpoint  /a.sock" + shown + "\n" +
           "this shell      not Vemri: SSH_AUTH_SOCK=/tmp/other[8m\n" +  //
           "pageant         pipe" + shown + "\n" +                       //
           "phone           link established but not answering: " + shown + "\n" +
           "metadata        fresh" + shown + "\n" +  //
           "window          window" + shown + "\n",
       "",
       status},
      {{"authorize", "--minutes", "5"},
       ControlResponse{ControlResponse::Authorized{1, "for 5 minutes" + steering}},
       0,
       "authorized: for 5 minutes" + shown + "\n",
       "asking the phone; choose the scope there...\n",
       authorize},
      {{"authorize", "--minutes", "5"},
       error_answer("the phone did not authorize: " + steering),
       1,
       "",
       "asking the phone; choose the scope there...\nvemri-cli: the phone did not authorize: " +
           shown + "\n",
       authorize},
      {{"keys"},
       error_answer("cannot list identities: " + steering),
       1,
       "",
       "vemri-cli: cannot list identities: " + shown + "\n",
       keys},
      {{"devices"},
       devices,
       0,
       "phone" + shown + "\tSHA256:d\tactive\n",
       "",
       ControlRequest{ControlRequest::Devices{}}},
      // A name typed with control characters is refused before the phone makes a key, as
      // getpub refuses to print its line; a name the phone chose is held to the same rule.
      {{"generate", "--name", typed},
       none,
       1,
       "",
       "vemri-cli: the name of key '" + typed_shown + cannot_go_on,
       {}},
      {{"generate", "--name", "k"},
       made,
       1,
       "",
       approve + "vemri-cli: the name of key 'k" + shown + cannot_go_on,
       ControlRequest{ControlRequest::Generate{"ed25519", 0, "k"}}},
      {{"fingerprint", typed},
       listed,
       1,
       "",
       "vemri-cli: no key named '" + typed_shown + "'\n",
       keys},
      {{typed}, none, 1, "", "vemri-cli: unknown command '" + typed_shown + "'; try --help\n", {}},
      {{"keys", "--long" + steering},
       none,
       1,
       "",
       "vemri-cli: unknown flag '--long" + shown + "'\n",
       {}},
      {{"authorize", "--minutes", "5" + steering},
       none,
       1,
       "",
       "vemri-cli: '5" + shown + "' is not a number of minutes\n",
       {}},
      {{"generate", "--bits", "1" + steering},
       none,
       1,
       "",
       "vemri-cli: '1" + shown + "' is not a key size\n",
       {}},
      {{"generate", "--size" + steering, "1"},
       none,
       1,
       "",
       "vemri-cli: unknown flag '--size" + shown + "'\n",
       {}},
      {{"generate", "--name" + steering},
       none,
       1,
       "",
       "vemri-cli: '--name" + shown + "' is missing a value\n",
       {}},
      {{"setup", "--undo" + steering},
       none,
       1,
       "",
       "vemri-cli: unknown flag '--undo" + shown + "'; usage: vemri-cli setup [--undo]\n",
       {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(GetPub, PrintsTheLineOrAddsTheStaleHint) {
  const ControlRequest work{ControlRequest::GetPub{"work key"}};
  const std::string hint = "\n\nConnect your Vemri phone to refresh the key database.\n";
  // The refresh hint follows only the messages that carry "STALE" or "never synchronised" as
  // written, whether they come in an error answer or as a failure to reach the daemon; "metadata
  // stale" in lower case gets no hint.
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

// This reads the whole file; a file that cannot be opened gives an empty string.
std::string content_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// std::filesystem::status follows symlinks, so this reports the target's mode.
std::filesystem::perms permissions_of(const std::filesystem::path& file) {
  return std::filesystem::status(file).permissions();
}

// Every write beyond `bytes` into a file fails (EFBIG) while it lives, as on a full disk.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, because a write past RLIMIT_FSIZE would otherwise kill the test
  // process instead of failing with EFBIG. Only the soft limit is lowered, so the hard limit still
  // allows the destructor to raise it back.
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit is raised before the old handler returns, so no write can exceed the limit while the
  // signal would be fatal again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and the handler a second time when it is destroyed.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};

class GetPubOut : public ::testing::Test {
 protected:
  // The old content is longer than the new line and the mode is 0600, so a write that failed to
  // truncate would leave a tail and a replacement that reset the mode would show up.
  void SetUp() override {
    std::ofstream(file) << old;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Nothing but the files the test made: no temporary file was left behind.
  std::size_t files() const {
    // This counts every entry in the temporary directory, so a temporary file left behind by the
    // writer raises the count above the files the test made.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                  std::filesystem::directory_iterator()));
  }

  test_support::TempDir dir{"vemri-cli"};
  const std::filesystem::path file = dir.path() / "key.pub";
  const std::string old = "an older and much longer content\n";
  const ControlRequest request{ControlRequest::GetPub{"k"}};
  const Answer line = ControlResponse{ControlResponse::PubKey{"ssh-ed25519 AAAA k"}};
};

// After a success the file holds only the new line, keeps mode 0600, and is still the only file in
// the directory.
TEST_F(GetPubOut, ReplacesTheContentAndKeepsThePermissions) {
  check({{"getpub", "k", "--out", file.native()}, line, 0, "", "", request});
  EXPECT_EQ(content_of(file), "ssh-ed25519 AAAA k\n");
  EXPECT_EQ(permissions_of(file),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(files(), 1u);
}

TEST_F(GetPubOut, NewFilesGetTheDefaultPermissions) {
  const auto fresh = dir.path() / "fresh.pub";
  // With umask 027, a new file created with mode 0666 gets 0640, which is owner read and write
  // plus group read. The old mask is put back at once so that later tests are unaffected.
  const ::mode_t saved = ::umask(027);
  check({{"getpub", "k", "--out", fresh.native()}, line, 0, "", "", request});
  ::umask(saved);
  EXPECT_EQ(content_of(fresh), "ssh-ed25519 AAAA k\n");
  using std::filesystem::perms;
  EXPECT_EQ(permissions_of(fresh), perms::owner_read | perms::owner_write | perms::group_read);
}

// A link keeps naming its target, which gets the line; what is not a regular file (here a
// FIFO) is written as it is, not replaced.
TEST_F(GetPubOut, WritesThroughALinkAndIntoAFifo) {
  const auto link = dir.path() / "link.pub";
  // Had the writer replaced the path, the link would have turned into a regular file; the checks
  // below show that it is still a link and that its target received the line.
  std::filesystem::create_symlink(file, link);
  check({{"getpub", "k", "--out", link.native()}, line, 0, "", "", request});
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(content_of(file), "ssh-ed25519 AAAA k\n");

  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first and without blocking: a writer opening a FIFO with no reader
  // would block, and a non-blocking read open returns at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  check({{"getpub", "k", "--out", fifo.native()}, line, 0, "", "", request});
  char got[64] = {};
  // "ssh-ed25519 AAAA k\n" is 11 + 1 + 4 + 1 + 1 + 1 = 19 bytes, and the zeroed buffer lets it be
  // compared as a C string.
  EXPECT_EQ(::read(reader, got, sizeof got), 19);
  EXPECT_STREQ(got, "ssh-ed25519 AAAA k\n");
  ::close(reader);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(GetPubOut, FailuresLeaveTheOldContent) {
  {
    // The 19-byte line exceeds the 4-byte limit, so the write fails with EFBIG (errno 27). The
    // limit is lifted at the end of the block, before the content is checked.
    const FileSizeLimit full(4);
    check({{"getpub", "k", "--out", file.native()},
           line,
           1,
           "",
           "vemri-cli: cannot write " + file.native() + ": File too large (os error 27)\n",
           request});
  }
  EXPECT_EQ(content_of(file), old);
  EXPECT_EQ(files(), 1u);

  // The hostile name is refused before anything is written, so the file keeps its old content.
  check({{"getpub", hostile_name, "--out", file.native()},
         ControlResponse{ControlResponse::PubKey{"ssh-ed25519 AAAA " + hostile_name}},
         1,
         "",
         hostile_refusal,
         ControlRequest{ControlRequest::GetPub{hostile_name}}});
  EXPECT_EQ(content_of(file), old);

  // A missing parent directory fails with ENOENT (errno 2) and creates nothing.
  const std::string missing = (dir.path() / "no" / "such.pub").native();
  check({{"getpub", "k", "--out", missing},
         line,
         1,
         "",
         "vemri-cli: cannot write " + missing + ": No such file or directory (os error 2)\n",
         request});
  EXPECT_EQ(files(), 1u);
}

TEST(Setup, AlwaysFailsWithTheExplanation) {
  const std::string explanation =
      "vemri-cli: setup is a Windows command; on Linux put\n"
      "    export SSH_AUTH_SOCK=\"$XDG_RUNTIME_DIR/vemri/agent.sock\"\n"
      "in your shell profile and start vemrid from your session\n";
  // setup with no flag or with a lone --undo only explains itself; any other flag, or anything
  // after --undo, gets the setup usage, which names the first flag given.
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
  // With badbit set, printing the version fails, so even a command that needs no daemon exits 1
  // and reports the failure on standard error.
  cli.out.setstate(std::ios::badbit);
  EXPECT_EQ(cli.call({"--version"}), 1);
  EXPECT_EQ(cli.err.str(), "vemri-cli: cannot write to standard output\n");
}

}  // namespace
