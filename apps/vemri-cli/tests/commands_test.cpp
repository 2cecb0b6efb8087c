/*
 * Runs the four commands of commands.hpp through vemri_cli::main against a fake daemon. Each Case
 * names the arguments, the prepared answer, the exit status, both streams and the one request the
 * daemon must receive, or none when the command must fail before asking. The cases cover argument
 * parsing, output layout, the daemon's error records and answers of the wrong kind.
 */
#include "vemri_cli/commands.hpp"

#include <gtest/gtest.h>

#include "fake_daemon.hpp"

namespace {

using namespace cli_test;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemri_ipc::DeviceRecord;
using vemri_ipc::KeyRecord;

// The loop stops at the first record whose name or comment matches, so "me@home" finds the first
// key by its comment rather than the second by its name, and the output shows the key's name.
TEST(Fingerprint, MatchesNameOrCommentAndPrintsTheName) {
  const ControlRequest keys{ControlRequest::Keys{}};
  const Answer list = ControlResponse{ControlResponse::Keys{{
      KeyRecord{"laptop", "ssh-ed25519", "SHA256:one", "me@home", "active"},
      KeyRecord{"me@home", "ssh-ed25519", "SHA256:two", "", "active"},
      KeyRecord{"laptop", "ssh-rsa", "SHA256:three", "", "active"},
  }}};
  // "Laptop" fails because matching is case-sensitive; an empty key list and an error record fail
  // too.
  const Case cases[] = {
      {{"fingerprint", "laptop"}, list, 0, "SHA256:one laptop\n", "", keys},
      {{"fingerprint", "me@home"}, list, 0, "SHA256:one laptop\n", "", keys},
      {{"fingerprint", "Laptop"}, list, 1, "", "vemri-cli: no key named 'Laptop'\n", keys},
      {{"fingerprint", "x"},
       ControlResponse{ControlResponse::Keys{}},
       1,
       "",
       "vemri-cli: no key named 'x'\n",
       keys},
      {{"fingerprint", "x"},
       error_answer("phone unavailable"),
       1,
       "",
       "vemri-cli: phone unavailable\n",
       keys},
  };
  // check gives each case a fresh FakeDaemon, so recorded requests never carry over.
  for (const auto& c : cases) check(c);
}

TEST(Devices, PrintsOneLinePerPhone) {
  const ControlRequest devices{ControlRequest::Devices{}};
  // An empty list succeeds with the pairing hint; the revoked flag picks the third column; a Keys
  // answer to a Devices request is refused by ask.
  const Case cases[] = {
      {{"devices"},
       ControlResponse{ControlResponse::Devices{}},
       0,
       "no paired devices; run 'vemrid pair'\n",
       "",
       devices},
      {{"devices"},
       ControlResponse{ControlResponse::Devices{
           {DeviceRecord{"Pixel", "SHA256:p", false}, DeviceRecord{"old", "SHA256:o", true}}}},
       0,
       "Pixel\tSHA256:p\tactive\nold\tSHA256:o\trevoked\n",
       "",
       devices},
      {{"devices"},
       ControlResponse{ControlResponse::Keys{}},
       1,
       "",
       "vemri-cli: unexpected answer from the daemon\n",
       devices},
  };
  for (const auto& c : cases) check(c);
}

TEST(Authorize, ChecksItsArgumentsBeforeAsking) {
  const std::string usage = "vemri-cli: usage: vemri-cli authorize --minutes N\n";
  // Every case fails before a request. "+0" parses as zero and so reaches the zero check;
  // 4294967296 is one more than the largest uint32_t, so parse_number<std::uint32_t> rejects it,
  // as it does "-5" and the empty string.
  const Case cases[] = {
      {{"authorize"}, none, 1, "", usage, {}},
      {{"authorize", "--minutes"}, none, 1, "", usage, {}},
      {{"authorize", "5", "--minutes"}, none, 1, "", usage, {}},
      {{"authorize", "--minutes", "5", "x"}, none, 1, "", usage, {}},
      {{"authorize", "--Minutes", "5"}, none, 1, "", usage, {}},
      {{"authorize", "--minutes", "0"},
       none,
       1,
       "",
       "vemri-cli: a window of zero minutes would authorize nothing\n",
       {}},
      {{"authorize", "--minutes", "+0"},
       none,
       1,
       "",
       "vemri-cli: a window of zero minutes would authorize nothing\n",
       {}},
      {{"authorize", "--minutes", "4294967296"},
       none,
       1,
       "",
       "vemri-cli: '4294967296' is not a number of minutes\n",
       {}},
      {{"authorize", "--minutes", "-5"},
       none,
       1,
       "",
       "vemri-cli: '-5' is not a number of minutes\n",
       {}},
      {{"authorize", "--minutes", ""},
       none,
       1,
       "",
       "vemri-cli: '' is not a number of minutes\n",
       {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Authorize, AsksThePhoneAndPrintsTheDescription) {
  const std::string note = "asking the phone; choose the scope there...\n";
  const Answer granted = ControlResponse{ControlResponse::Authorized{1700000000, "15 min, github"}};
  const std::string hint =
      "\n\nA window can only cover destinations you have confirmed deliberately, which is why "
      "approving a signature is not enough on its own.\n";
  // "+5" reaches the phone as 5, and 4294967295 passes whole. The note is written before asking,
  // so it precedes every failure on io.err; only an error naming a trusted destination gets the
  // hint after an empty line, while "declined" passes bare.
  const Case cases[] = {
      {{"authorize", "--minutes", "+5"},
       granted,
       0,
       "authorized: 15 min, github\n",
       note,
       ControlRequest{ControlRequest::Authorize{5}}},
      {{"authorize", "--minutes", "4294967295"},
       granted,
       0,
       "authorized: 15 min, github\n",
       note,
       ControlRequest{ControlRequest::Authorize{4294967295u}}},
      {{"authorize", "--minutes", "15"},
       error_answer("no trusted destination yet"),
       1,
       "",
       note + "vemri-cli: no trusted destination yet" + hint,
       ControlRequest{ControlRequest::Authorize{15}}},
      {{"authorize", "--minutes", "15"},
       error_answer("declined"),
       1,
       "",
       note + "vemri-cli: declined\n",
       ControlRequest{ControlRequest::Authorize{15}}},
      {{"authorize", "--minutes", "15"},
       ControlResponse{ControlResponse::Keys{}},
       1,
       "",
       note + "vemri-cli: unexpected answer from the daemon\n",
       ControlRequest{ControlRequest::Authorize{15}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Generate, ChecksItsArgumentsBeforeAsking) {
  // Flags are read in pairs and in order: a lone flag has no pair, so the loop never runs and the
  // leftover index reports it as missing a value; "--size" fails as unknown before "x" is parsed,
  // while "--bits 4294967296" fails before "--size" is seen. "--name=k" is not split at '='. A
  // name that text::trim leaves empty is refused.
  const Case cases[] = {
      {{"generate"}, none, 1, "", "vemri-cli: a generated key needs --name\n", {}},
      {{"generate", "--name"}, none, 1, "", "vemri-cli: '--name' is missing a value\n", {}},
      {{"generate", "--size"}, none, 1, "", "vemri-cli: '--size' is missing a value\n", {}},
      {{"generate", "--type", "rsa"}, none, 1, "", "vemri-cli: a generated key needs --name\n", {}},
      {{"generate", "--name", "  "}, none, 1, "", "vemri-cli: a generated key needs a name\n", {}},
      {{"generate", "--name", "\xe2\x80\x83\t"},
       none,
       1,
       "",
       "vemri-cli: a generated key needs a name\n",
       {}},
      {{"generate", "--name", ""}, none, 1, "", "vemri-cli: a generated key needs a name\n", {}},
      {{"generate", "--bits", "x", "--name", "k"},
       none,
       1,
       "",
       "vemri-cli: 'x' is not a key size\n",
       {}},
      {{"generate", "--size", "1", "--bits", "x"},
       none,
       1,
       "",
       "vemri-cli: unknown flag '--size'\n",
       {}},
      {{"generate", "--bits", "4294967296", "--size", "1"},
       none,
       1,
       "",
       "vemri-cli: '4294967296' is not a key size\n",
       {}},
      {{"generate", "--name", "k", "--type"},
       none,
       1,
       "",
       "vemri-cli: '--type' is missing a value\n",
       {}},
      {{"generate", "--name=k"}, none, 1, "", "vemri-cli: '--name=k' is missing a value\n", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Generate, AsksThePhoneAndPrintsTheNewKey) {
  const Answer made =
      ControlResponse{ControlResponse::Generated{"ssh-ed25519 AAAA k", "SHA256:new", "k"}};
  const std::string approve = "approve the request on the phone...\n";
  const std::string rsa = "generating RSA-4096 on the phone; this can take a minute...\n";
  const std::string done = "generated 'k'  SHA256:new\n";
  // The name goes to the phone untrimmed (" k ") and the RSA note ignores --bits 2048. Pairs are
  // taken blindly, so in the third case "--bits" becomes the name, the later --name wins and "+07"
  // gives 7. "RSA" gets no note because the comparison is exact, and the closing line shows the
  // phone's name, not the typed one.
  const Case cases[] = {
      {{"generate", "--name", "k"},
       made,
       0,
       "ssh-ed25519 AAAA k\n",
       approve + done,
       ControlRequest{ControlRequest::Generate{"ed25519", 0, "k"}}},
      {{"generate", "--type", "rsa", "--bits", "2048", "--name", " k "},
       made,
       0,
       "ssh-ed25519 AAAA k\n",
       rsa + approve + done,
       ControlRequest{ControlRequest::Generate{"rsa", 2048, " k "}}},
      {{"generate", "--name", "a", "--type", "x", "--name", "--bits", "--bits", "+07"},
       made,
       0,
       "ssh-ed25519 AAAA k\n",
       approve + done,
       ControlRequest{ControlRequest::Generate{"x", 7, "--bits"}}},
      {{"generate", "--type", "RSA", "--name", "k"},
       error_answer("declined on the phone"),
       1,
       "",
       approve + "vemri-cli: declined on the phone\n",
       ControlRequest{ControlRequest::Generate{"RSA", 0, "k"}}},
      {{"generate", "--name", "k"},
       ControlResponse{ControlResponse::PubKey{"l"}},
       1,
       "",
       approve + "vemri-cli: unexpected answer from the daemon\n",
       ControlRequest{ControlRequest::Generate{"ed25519", 0, "k"}}},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
