/*
 * Checks how agent requests are decoded and agent responses encoded. A request is a type octet
 * then its fields: 11 asks for identities, 13 signs with a key string, a data string and a
 * four-octet flags word, 27 carries an extension name then raw contents, and any other type
 * decodes as Unsupported with that type. Responses are a type octet, 12, 14, 5, 6 or 28, followed
 * for lists and signatures by length-prefixed fields.
 */
#include <gtest/gtest.h>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"
#include "vemri_protocol/agent/message.hpp"

namespace {

using sshkey::testing::Msg;
using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_protocol::agent::AgentRequest;
using vemri_protocol::agent::AgentResponse;
using vemri_protocol::agent::Identity;

// Octets after the last field a kind reads are ignored rather than refused, as the trailing cases
// show.
TEST(AgentRequestDecode, ReadsEachRequestKind) {
  struct Case {
    const char* name;
    Bytes body;
    AgentRequest expected;
  } cases[] = {
      {"identities alone", Msg().u8(11), {AgentRequest::RequestIdentities{}}},
      {"identities ignore the rest",
       Msg().u8(11).raw({1, 2, 3}),
       {AgentRequest::RequestIdentities{}}},
      {"sign",
       Msg().u8(13).str("key").str("data").u32(0x04),
       {AgentRequest::Sign{to_bytes("key"), to_bytes("data"), 4}}},
      {"sign ignores octets after the flags",
       Msg().u8(13).str("k").str("").u32(2).raw({9, 9}),
       {AgentRequest::Sign{to_bytes("k"), {}, 2}}},
      {"extension with contents",
       Msg().u8(27).str("session-bind@openssh.com").raw({0, 1, 2}),
       {AgentRequest::Extension{"session-bind@openssh.com", {0, 1, 2}}}},
      {"extension without contents", Msg().u8(27).str("x@y"), {AgentRequest::Extension{"x@y", {}}}},
      {"type 0", Msg().u8(0), {AgentRequest::Unsupported{0}}},
      {"type 255 with payload", Msg().u8(255).raw({1}), {AgentRequest::Unsupported{255}}},
      {"type 12", Msg().u8(12), {AgentRequest::Unsupported{12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = AgentRequest::decode(c.body);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, c.expected);
  }
}

// The flags word must be four whole octets: one or three leftover octets give the missing-flags
// error, not a truncation.
TEST(AgentRequestDecode, RefusesMalformedBodies) {
  struct Case {
    const char* name;
    Bytes body;
    std::string_view error;
  } cases[] = {
      {"empty body", {}, "malformed message: empty agent message"},
      {"sign without key blob", Msg().u8(13), "malformed message: truncated string"},
      {"sign with short key blob", Msg().u8(13).u32(4).raw({1, 2}),
       "malformed message: truncated string"},
      {"sign with short data", Msg().u8(13).str("key").u32(5).raw({1, 2, 3, 4}),
       "malformed message: truncated string"},
      {"sign without flags", Msg().u8(13).str("key").str("data"),
       "malformed message: missing sign flags"},
      {"sign with one flag octet", Msg().u8(13).str("key").str("data").raw({0}),
       "malformed message: missing sign flags"},
      {"sign with three flag octets", Msg().u8(13).str("key").str("data").raw({0, 0, 0}),
       "malformed message: missing sign flags"},
      {"extension without name", Msg().u8(27).raw({0, 0}), "malformed message: truncated string"},
      {"extension with non-utf-8 name", Msg().u8(27).str(Msg().raw({0xC3, 0x28}).bytes()),
       "malformed message: string is not valid utf-8"},
  };
  // Each failure must be of the Malformed kind with exactly the listed text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = AgentRequest::decode(c.body);
    expect_error(decoded, vemri_core::Error::Kind::Malformed, c.error);
  }
}

// A string of 1048575 octets is read, one of 1048576 is refused, and the refusal looks the same as
// a string cut short.
TEST(AgentRequestDecode, StringLengthLimitIsOneMebibyteExclusive) {
  const Bytes largest(1048575, 0xAB);
  auto ok = AgentRequest::decode(Msg().u8(13).str(largest).str("").u32(0).bytes());
  ASSERT_TRUE(ok) << ok.error().display();
  // The large blob must come through intact, not just be accepted.
  EXPECT_EQ(std::get<AgentRequest::Sign>(ok->value).key_blob, largest);

  const Bytes too_long(1048576, 0xAB);
  auto refused = AgentRequest::decode(Msg().u8(13).str(too_long).str("").u32(0).bytes());
  expect_error(refused, "malformed message: truncated string");
}

// An empty identities answer is type 12 followed by a zero 32-bit count; a list writes the count
// then each key blob and comment in order.
TEST(AgentResponseEncode, WritesEachResponseKind) {
  struct Case {
    const char* name;
    AgentResponse response;
    Bytes expected;
  } cases[] = {
      {"empty identities", {AgentResponse::IdentitiesAnswer{}}, {12, 0, 0, 0, 0}},
      {"two identities in order",
       {AgentResponse::IdentitiesAnswer{
           {Identity{to_bytes("k1"), "first"}, Identity{to_bytes("k2"), ""}}}},
       Msg().u8(12).u32(2).str("k1").str("first").str("k2").str("")},
      {"signature", {AgentResponse::SignResponse{to_bytes("sig")}}, Msg().u8(14).str("sig")},
      {"failure", {AgentResponse::Failure{}}, {5}},
      {"success", {AgentResponse::Success{}}, {6}},
      {"extension failure", {AgentResponse::ExtensionFailure{}}, {28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain replies such as failure, success and extension failure are a single type octet.
    auto encoded = AgentResponse::encode(c.response);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(*encoded, c.expected);
  }
}

}  // namespace
