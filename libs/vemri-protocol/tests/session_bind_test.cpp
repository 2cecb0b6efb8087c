/*
 * Tests parsing of a session-bind record: three SSH strings (host key, session id, signature)
 * followed by exactly one forwarding-flag octet. The malformed cases pin down the order of checks,
 * because several records are bad in more than one way and only the first failure is reported.
 */
#include "vemri_protocol/agent/session_bind.hpp"

#include <gtest/gtest.h>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::Msg;
using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_protocol::agent::UnverifiedSessionBind;

// Leaves the flag off so each case can append its own trailing octets. The session id can be set
// empty to exercise that check.
Msg record_without_flag(std::string_view session_id = "sid") {
  return Msg().str("hostkey").str(session_id).str("signature");
}

// Flag 0 maps to no forwarding and flag 1 to forwarding; the three strings come back unchanged.
TEST(SessionBindParse, ReadsTheRecord) {
  struct Case {
    std::uint8_t flag;
    bool forwarding;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    auto bind = UnverifiedSessionBind::parse(record_without_flag().u8(c.flag).bytes());
    ASSERT_TRUE(bind) << bind.error().display();
    EXPECT_EQ(*bind, (UnverifiedSessionBind{to_bytes("hostkey"), to_bytes("sid"),
                                            to_bytes("signature"), c.forwarding}));
  }
}

// Checks run in this order: each string in turn, then a missing flag, then more than one octet
// left over, then a flag other than 0 or 1, and only last an empty session id. Extra octets count
// as trailing data even when they would be valid booleans. An empty id with a missing or bad flag
// therefore reports the flag.
TEST(SessionBindParse, RefusesMalformedRecordsInCheckOrder) {
  struct Case {
    const char* name;
    Bytes contents;
    std::string_view error;
  } cases[] = {
      {"nothing", {}, "malformed message: session-bind: hostkey"},
      {"short host key", Msg().u32(8).raw({1}), "malformed message: session-bind: hostkey"},
      {"no session id", Msg().str("hostkey"), "malformed message: session-bind: session id"},
      {"no signature", Msg().str("hostkey").str("sid"),
       "malformed message: session-bind: signature"},
      {"no flag", record_without_flag(),
       "malformed message: session-bind: missing forwarding flag"},
      {"two octets after the signature", record_without_flag().raw({0, 0}),
       "malformed message: session-bind: trailing data"},
      {"two invalid octets after the signature", record_without_flag().raw({7, 7}),
       "malformed message: session-bind: trailing data"},
      {"flag 2", record_without_flag().u8(2), "malformed message: session-bind: invalid boolean"},
      {"flag 255", record_without_flag().u8(255),
       "malformed message: session-bind: invalid boolean"},
      {"empty session id", record_without_flag("").u8(0),
       "malformed message: session-bind: empty session id"},
      {"empty session id and no flag", record_without_flag(""),
       "malformed message: session-bind: missing forwarding flag"},
      {"empty session id and a bad flag", record_without_flag("").u8(2),
       "malformed message: session-bind: invalid boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bind = UnverifiedSessionBind::parse(c.contents);
    expect_error(bind, vemri_core::Error::Kind::Malformed, c.error);
  }
}

}  // namespace
