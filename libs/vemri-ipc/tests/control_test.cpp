/*
 * Table-driven tests of the control text format for ControlRequest and ControlResponse: a kind
 * word, then optionally a newline and a body of tab-separated escaped fields, with records
 * separated by newlines. Encode tests check exact texts and that decode reads them back. Lenient
 * tests show what decode tolerates, such as trailing lines, blank record lines, a leading plus and
 * leading zeros. Refusal tests pin the error text of each rule.
 */
#include "vemri_ipc/control.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemri_ipc::DeviceRecord;
using vemri_ipc::KeyRecord;

// getpub with an empty name still keeps its newline, while body-less kinds end at the word;
// backslashes in fields are doubled.
TEST(ControlRequestEncode, WritesTheExactTexts) {
  struct Case {
    ControlRequest request;
    std::string_view text;
  } cases[] = {
      {{ControlRequest::Status{}}, "status"},
      {{ControlRequest::Glance{}}, "glance"},
      {{ControlRequest::Keys{}}, "keys"},
      {{ControlRequest::Devices{}}, "devices"},
      {{ControlRequest::GetPub{"work\tlaptop\n"}}, "getpub\nwork\\tlaptop\\n"},
      {{ControlRequest::GetPub{""}}, "getpub\n"},
      {{ControlRequest::Authorize{15}}, "authorize\n15"},
      {{ControlRequest::Authorize{4294967295u}}, "authorize\n4294967295"},
      {{ControlRequest::Generate{"rsa", 4096, "a\\b"}}, "generate\nrsa\t4096\ta\\\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.encode(), c.text);
    // decode must give back the same request, so encode and decode agree on every case.
    EXPECT_EQ(ControlRequest::decode(c.text), c.request) << c.text;
  }
}

// Lines after the first body line are ignored, an unknown escape such as backslash-x is kept as it
// is, and numbers take a plus sign and leading zeros.
TEST(ControlRequestDecode, ReadsLenientForms) {
  struct Case {
    std::string_view text;
    ControlRequest request;
  } cases[] = {
      {"status\nfurther text", {ControlRequest::Status{}}},
      {"keys\n", {ControlRequest::Keys{}}},
      {"devices\n\n\n", {ControlRequest::Devices{}}},
      {"glance\nx", {ControlRequest::Glance{}}},
      {"getpub\nname\nignored", {ControlRequest::GetPub{"name"}}},
      {"getpub\n\\x\\\\", {ControlRequest::GetPub{"\\x\\"}}},
      {"authorize\n+15", {ControlRequest::Authorize{15}}},
      {"authorize\n0", {ControlRequest::Authorize{0}}},
      {"authorize\n0007\nmore", {ControlRequest::Authorize{7}}},
      {"generate\ned25519\t+0\t\nrest", {ControlRequest::Generate{"ed25519", 0, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlRequest::decode(c.text), c.request) << c.text;
}

// Kind words match exactly and case-sensitively, so a trailing carriage return or a capital letter
// refuses; a bare getpub needs its newline, though the name after it may be empty.
TEST(ControlRequestDecode, RefusesWithTheReasonOfEachRule) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "unknown control request"},
      {"status\r", "unknown control request"},
      {"Status", "unknown control request"},
      {"pair", "unknown control request"},
      {"getpub", "getpub needs a name"},
      {"authorize", "authorize needs a duration"},
      {"authorize\n", "authorize needs a duration"},
      {"authorize\n-1", "authorize needs a duration"},
      {"authorize\n4294967296", "authorize needs a duration"},
      {"authorize\n1 5", "authorize needs a duration"},
      {"authorize\n 15", "authorize needs a duration"},
      {"generate", "generate has no body"},
      {"generate\ned25519\t\tname", "bad key size"},
      {"generate\nrsa\tx\tname", "bad key size"},
      {"generate\ned25519\tname", "control record has the wrong shape"},
      {"generate\na\t1\tb\tc", "control record has the wrong shape"},
  };
  // Durations refuse a minus, inner or leading spaces and anything past 4294967295; generate must
  // have exactly three fields, and an empty or non-numeric size is a bad key size rather than a
  // wrong shape.
  for (const auto& c : cases) {
    const auto r = ControlRequest::decode(c.text);
    // ASSERT stops at the first case that unexpectedly decodes, since the result would then hold
    // no error to read.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// Glance flags encode as paired or unpaired and connected or disconnected, and device revocation
// as revoked or active; an empty Keys or Devices list writes only the kind word, and an empty
// Error keeps its newline.
TEST(ControlResponseEncode, WritesTheExactTextsAndReadsThemBack) {
  struct Case {
    ControlResponse response;
    std::string_view text;
  } cases[] = {
      {{ControlResponse::Status{"/run/a.sock", "connected", "fresh", "", ""}},
       "status\n/run/a.sock\tconnected\tfresh\t\t"},
      {{ControlResponse::Glance{true, false, 3}}, "glance\npaired\tdisconnected\t3"},
      {{ControlResponse::Glance{false, true, 0}}, "glance\nunpaired\tconnected\t0"},
      {{ControlResponse::Keys{}}, "keys"},
      {{ControlResponse::Keys{{KeyRecord{"a", "ssh-ed25519", "SHA256:x", "c d", "active"},
                               KeyRecord{"b\tc", "ssh-rsa", "SHA256:y", "", "revoked"}}}},
       "keys\na\tssh-ed25519\tSHA256:x\tc d\tactive\nb\\tc\tssh-rsa\tSHA256:y\t\trevoked"},
      {{ControlResponse::PubKey{"ssh-ed25519 AAAA c\\"}}, "pubkey\nssh-ed25519 AAAA c\\\\"},
      {{ControlResponse::Devices{}}, "devices"},
      {{ControlResponse::Devices{
           {DeviceRecord{"phone", "SHA256:p", false}, DeviceRecord{"old", "SHA256:q", true}}}},
       "devices\nphone\tSHA256:p\tactive\nold\tSHA256:q\trevoked"},
      {{ControlResponse::Authorized{18446744073709551615ull, "10 min\tall"}},
       "authorized\n18446744073709551615\t10 min\\tall"},
      {{ControlResponse::Generated{"ssh-ed25519 AAAA n", "SHA256:z", "n"}},
       "generated\nssh-ed25519 AAAA n\tSHA256:z\tn"},
      {{ControlResponse::Error{"no\nway"}}, "error\nno\\nway"},
      {{ControlResponse::Error{""}}, "error\n"},
  };
  // The Authorized case uses the largest 64-bit value, so the expiry field carries the full
  // unsigned 64-bit range.
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.encode(), c.text);
    EXPECT_EQ(ControlResponse::decode(c.text), c.response) << c.text;
  }
}

// Blank lines in record lists are skipped; a device counts as active only on the exact word
// active, so Active or an empty field reads as revoked; glance flags are true only on the exact
// words paired and connected.
TEST(ControlResponseDecode, ReadsLenientForms) {
  struct Case {
    std::string_view text;
    ControlResponse response;
  } cases[] = {
      {"keys\n\n", {ControlResponse::Keys{}}},
      {"keys\n\na\tb\tc\td\te\n", {ControlResponse::Keys{{KeyRecord{"a", "b", "c", "d", "e"}}}}},
      {"devices\n\n", {ControlResponse::Devices{}}},
      {"devices\nn\tf\trevoked\nn\tf\tActive\nn\tf\t\nn\tf\tactive",
       {ControlResponse::Devices{{DeviceRecord{"n", "f", true}, DeviceRecord{"n", "f", true},
                                  DeviceRecord{"n", "f", true}, DeviceRecord{"n", "f", false}}}}},
      {"error", {ControlResponse::Error{""}}},
      {"error\nfirst\nsecond", {ControlResponse::Error{"first"}}},
      {"pubkey\n", {ControlResponse::PubKey{""}}},
      {"pubkey\nline\nignored", {ControlResponse::PubKey{"line"}}},
      {"glance\nPaired\tyes\t+3", {ControlResponse::Glance{false, false, 3}}},
      {"glance\nunpaired\tconnected\t007", {ControlResponse::Glance{false, true, 7}}},
      {"authorized\n+0\t", {ControlResponse::Authorized{0, ""}}},
      {"status\na\tb\tc\td\te\nignored", {ControlResponse::Status{"a", "b", "c", "d", "e"}}},
  };
  // error without a body decodes to an empty message, unlike pubkey, status, glance, authorized
  // and generated, which refuse a missing body; error and pubkey keep only their first body line.
  for (const auto& c : cases) EXPECT_EQ(ControlResponse::decode(c.text), c.response) << c.text;
}

// A single malformed record refuses the whole response, as the keys case with a two-field second
// record shows; glance counts are limited to 32 bits and authorized expiries to 64.
TEST(ControlResponseDecode, RefusesWithTheReasonOfEachRule) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "unknown control response"},
      {"keys\r", "unknown control response"},
      {"ok", "unknown control response"},
      {"status", "status has no body"},
      {"status\na\tb\tc\td", "control record has the wrong shape"},
      {"glance", "glance has no body"},
      {"glance\npaired\tconnected", "control record has the wrong shape"},
      {"glance\npaired\tconnected\tx", "glance key count is not a number"},
      {"glance\npaired\tconnected\t4294967296", "glance key count is not a number"},
      {"keys\na\tb\tc\td\te\na\tb", "control record has the wrong shape"},
      {"pubkey", "pubkey has no body"},
      {"devices\nn\tf", "control record has the wrong shape"},
      {"authorized", "authorized has no body"},
      {"authorized\n5", "control record has the wrong shape"},
      {"authorized\n18446744073709551616\tx", "bad expiry"},
      {"authorized\n-1\tx", "bad expiry"},
      {"generated", "generated has no body"},
      {"generated\na\tb", "control record has the wrong shape"},
  };
  for (const auto& c : cases) {
    const auto r = ControlResponse::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// Escaping keeps tabs and newlines inside a field from splitting it into extra fields or records,
// so decode sees one record with its text intact.
TEST(ControlResponseRoundTrip, KeepsTabsAndNewlinesInsideFields) {
  const ControlResponse keys{ControlResponse::Keys{
      {KeyRecord{"name\twith\ntab", "ssh-ed25519", "SHA256:f", "comment\\n", "active"}}}};
  EXPECT_EQ(ControlResponse::decode(keys.encode()), keys);
  const ControlResponse devices{
      ControlResponse::Devices{{DeviceRecord{"my\nphone", "SHA256:\t", true}}}};
  EXPECT_EQ(ControlResponse::decode(devices.encode()), devices);
}

}  // namespace
