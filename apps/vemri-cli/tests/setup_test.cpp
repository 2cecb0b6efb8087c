/*
 * Checks the single "this shell" line that environment_lines builds from SSH_AUTH_SOCK and the
 * given endpoint, and that setup's run returns a message instead of succeeding on this platform.
 */
#include "vemri_cli/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "test_support/scoped_env.hpp"

namespace {

using vemri_cli::setup::environment_lines;

// Sets or clears SSH_AUTH_SOCK for one test and puts the old value back afterwards.
class EnvironmentLines : public ::testing::Test {
 protected:
  test_support::ScopedEnv auth_sock_{"SSH_AUTH_SOCK"};
};

TEST_F(EnvironmentLines, JudgesTheTrimmedVariableAgainstTheEndpoint) {
  const std::string endpoint = "/run/user/1/vemri/agent.sock";
  const std::string unset = "this shell      no agent (SSH_AUTH_SOCK is not set)";
  // An unset variable, an empty one, one that is only whitespace (including U+2003 and a newline)
  // and one that is not UTF-8 all count as not set. Surrounding whitespace, including a tab and
  // U+3000, is trimmed before an exact comparison, so a trailing slash already makes the path
  // differ.
  struct Case {
    std::optional<std::string> value;
    std::string line;
  } cases[] = {
      {std::nullopt, unset},
      {"", unset},
      {"   ", unset},
      {"\xe2\x80\x83\n", unset},
      {"/tmp/\xff", unset},
      {endpoint, "this shell      Vemri"},
      {" " + endpoint + "\t\xe3\x80\x80", "this shell      Vemri"},
      {endpoint + "/", "this shell      not Vemri: SSH_AUTH_SOCK=" + endpoint + "/"},
      {"  /tmp/ssh-x/agent.1 ", "this shell      not Vemri: SSH_AUTH_SOCK=/tmp/ssh-x/agent.1"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      // The 1 overwrites the value from the previous case; the fixture's ScopedEnv puts the
      // original back after the test.
      setenv("SSH_AUTH_SOCK", c.value->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
    EXPECT_EQ(environment_lines(endpoint), std::vector<std::string>{c.line});
  }
}

TEST(SetupRun, NeverSucceeds) {
  const std::vector<std::string> none;
  // The messages carry no "vemri-cli: " prefix; the client adds that prefix when it prints them.
  EXPECT_TRUE(
      vemri_cli::setup::run(none).starts_with("setup is a Windows command; on Linux put\n"));
  const std::vector<std::string> other{"-u"};
  EXPECT_EQ(vemri_cli::setup::run(other), "unknown flag '-u'; usage: vemri-cli setup [--undo]");
}

}  // namespace
