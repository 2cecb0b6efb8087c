/*
 * Tests how data handed to the agent for signing is classified. Bytes that form an SSH public-key
 * user-authentication request parse into a SigningPayload. Anything else parses successfully to an
 * empty optional, while a request with a bad field is an error. Request builds the wire form field
 * by field, so each case changes one field from a valid default.
 */
#include "vemri_protocol/agent/signing_payload.hpp"

#include <gtest/gtest.h>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::Msg;
using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_protocol::agent::SigningPayload;

// With this method the request carries the server's host key as one more string after the public
// key blob.
constexpr std::string_view kHostbound = "publickey-hostbound-v00@openssh.com";

// A user-authentication request up to and including its public key.
struct Request {
  std::string_view session_id = "sid";
  // 50 is the SSH user-authentication request number; any other value makes the data not a
  // request.
  std::uint8_t message = 50;
  std::string_view username = "alice";
  std::string_view service = "ssh-connection";
  std::string_view method = "publickey";
  // Must be exactly 1 for a request; both 0 and 2 make parse return an empty optional.
  std::uint8_t has_signature = 1;
  std::string_view algorithm = "ssh-ed25519";

  // Writes the fields in wire order and always ends with a fixed public key blob, so callers can
  // append host keys or trailing octets after it.
  Msg build() const {
    return Msg()
        .str(session_id)
        .u8(message)
        .str(username)
        .str(service)
        .str(method)
        .u8(has_signature)
        .str(algorithm)
        .str("public key blob");
  }
};

// parse yields an expected holding an optional, so a recognised request needs both levels set. A
// plain publickey request ignores anything after the key blob. A hostbound request takes the next
// string as its host key (an empty string gives empty Bytes, not nullopt) and ignores what
// follows. Printable non-ASCII text such as U+00A0 passes.
TEST(SigningPayloadParse, ReadsRecognisedRequests) {
  struct Case {
    const char* name;
    Bytes data;
    SigningPayload expected;
  } cases[] = {
      {"publickey",
       Request{}.build(),
       {to_bytes("sid"), "alice", "ssh-connection", "ssh-ed25519", std::nullopt}},
      {"publickey ignores a following string",
       Request{}.build().str("not a host key"),
       {to_bytes("sid"), "alice", "ssh-connection", "ssh-ed25519", std::nullopt}},
      {"hostbound",
       Request{.method = kHostbound}.build().str("server key"),
       {to_bytes("sid"), "alice", "ssh-connection", "ssh-ed25519", to_bytes("server key")}},
      {"hostbound ignores trailing octets",
       Request{.method = kHostbound}.build().str("").u8(9),
       {to_bytes("sid"), "alice", "ssh-connection", "ssh-ed25519", Bytes{}}},
      {"no-break space in user name",
       Request{.username = "a\u00A0b"}.build(),
       {to_bytes("sid"), "a\u00A0b", "ssh-connection", "ssh-ed25519", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = SigningPayload::parse(c.data);
    ASSERT_TRUE(payload) << payload.error().display();
    ASSERT_TRUE(payload->has_value());
    EXPECT_EQ(**payload, c.expected);
  }
}

// None of these inputs is an error. Truncation anywhere, an empty session id, a different message
// number, a method differing from publickey in case or by a trailing space, or a signature flag
// other than 1 all just mean the data is not a request.
TEST(SigningPayloadParse, OtherDataIsNotARequest) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty data", {}},
      {"empty session id", Request{.session_id = ""}.build()},
      {"short session id", Msg().u32(10).raw({1, 2})},
      {"only a session id", Msg().str("sid")},
      {"message number 51", Request{.message = 51}.build()},
      {"password method", Request{.method = "password"}.build()},
      {"method with different case", Request{.method = "PublicKey"}.build()},
      {"method with a suffix", Request{.method = "publickey "}.build()},
      {"no signature flag", Request{.has_signature = 0}.build()},
      {"signature flag 2", Request{.has_signature = 2}.build()},
      {"missing service", Msg().str("sid").u8(50).str("alice")},
      {"missing public key",
       Msg().str("sid").u8(50).str("a").str("s").str("publickey").u8(1).str("ssh-ed25519")},
      {"missing has-signature octet", Msg().str("sid").u8(50).str("a").str("s").str("publickey")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = SigningPayload::parse(c.data);
    ASSERT_TRUE(payload) << payload.error().display();
    EXPECT_FALSE(payload->has_value());
  }
}

// A hostbound request without a host key is reported before any text check. UTF-8 validity is then
// checked for user name, service and algorithm in that order. Control characters are checked only
// after all three are valid, and cover C0 codes such as tab and NUL, DEL, and C1 codes such as
// U+0085.
TEST(SigningPayloadParse, RefusesUnacceptableFields) {
  // 0xC3 opens a two-octet sequence, but 0x28 is not a continuation octet.
  const std::string bad_utf8 = "\xC3\x28";
  struct Case {
    const char* name;
    Bytes data;
    std::string_view error;
  } cases[] = {
      {"hostbound without host key", Request{.method = kHostbound}.build(),
       "malformed message: signing payload: hostbound request without a host key"},
      {"host key is reported before a bad user name",
       Request{.username = bad_utf8, .method = kHostbound}.build(),
       "malformed message: signing payload: hostbound request without a host key"},
      {"user name not utf-8", Request{.username = bad_utf8}.build(),
       "malformed message: signing payload: username is not utf-8"},
      {"user name checked before service",
       Request{.username = bad_utf8, .service = bad_utf8}.build(),
       "malformed message: signing payload: username is not utf-8"},
      {"service not utf-8", Request{.service = bad_utf8}.build(),
       "malformed message: signing payload: service is not utf-8"},
      {"service checked before algorithm",
       Request{.service = bad_utf8, .algorithm = bad_utf8}.build(),
       "malformed message: signing payload: service is not utf-8"},
      {"algorithm not utf-8", Request{.algorithm = bad_utf8}.build(),
       "malformed message: signing payload: algorithm is not utf-8"},
      {"algorithm checked before control characters",
       Request{.username = "a\tb", .algorithm = bad_utf8}.build(),
       "malformed message: signing payload: algorithm is not utf-8"},
      {"tab in user name", Request{.username = "a\tb"}.build(),
       "malformed message: signing payload: username contains control characters"},
      {"DEL in user name", Request{.username = "a\x7F"}.build(),
       "malformed message: signing payload: username contains control characters"},
      {"NUL in user name", Request{.username = std::string_view("a\0b", 3)}.build(),
       "malformed message: signing payload: username contains control characters"},
      {"U+0085 in user name", Request{.username = "a\u0085"}.build(),
       "malformed message: signing payload: username contains control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = SigningPayload::parse(c.data);
    expect_error(payload, vemri_core::Error::Kind::Malformed, c.error);
  }
}

}  // namespace
