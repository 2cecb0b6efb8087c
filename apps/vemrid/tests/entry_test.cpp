/*
 * Checks that vemrid::print_usage writes exactly the expected help text to standard output,
 * captured through googletest's stdout capture.
 */
#include "vemrid/entry.hpp"

#include <gtest/gtest.h>

#include "vemri/version.hpp"

namespace {

TEST(Usage, IsTheExactHelpText) {
  ::testing::internal::CaptureStdout();
  vemrid::print_usage();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // VEMRI_VERSION is joined to the literal at compile time, so the test follows the build's
  // version; any other change to the text fails the comparison.
  EXPECT_EQ(printed,
            "vemrid " VEMRI_VERSION
            " \xe2\x80\x94 Vemri SSH agent daemon\n"
            "\n"
            "USAGE:\n"
            "    vemrid              Run the agent daemon\n"
            "    vemrid pair         Pair this workstation with a phone\n"
            "    vemrid --version    Print the version\n"
            "    vemrid --help       Print this help\n"
            "\n"
            "While running, vemrid also serves a control socket beside the agent socket.\n"
            "Query it with vemri-cli: status, keys, getpub, devices, authorize.\n"
            "\n"
            "The daemon exposes an OpenSSH agent endpoint and forwards signing requests\n"
            "to a paired phone over Bluetooth LE. Point OpenSSH at it with:\n"
            "\n"
            "    export SSH_AUTH_SOCK=$XDG_RUNTIME_DIR/vemri/agent.sock\n"
            "\n"
            "On Windows, vemri-tray runs the same daemon from the notification area with\n"
            "no console; vemri-cli setup registers it to start at logon.\n"
            "\n"
            "ENVIRONMENT:\n"
            "    VEMRI_NO_BLE        Skip the radio and serve no identities\n"
            "    XDG_RUNTIME_DIR     Location of the agent socket (Linux; on macOS it\n"
            "                        overrides the per-user temporary directory)\n"
            "    XDG_DATA_HOME       Location of the identity and pairing state (Linux; on\n"
            "                        macOS it overrides ~/Library/Application Support)\n"
            "\n");
  // 25 lines and the closing blank line; descriptions start at column 25.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 26);
  // The pattern first matches the line for running the daemon, because the title line has no
  // leading spaces. The 4 spaces, the 6 letters of vemrid and 14 more spaces put the description
  // 24 characters in, at column 25.
  EXPECT_EQ(printed.find("Run the agent daemon") - printed.find("    vemrid    "), 24u);
}

}  // namespace
