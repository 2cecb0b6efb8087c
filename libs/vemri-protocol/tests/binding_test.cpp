/*
 * Tests how agent connections bind to SSH sessions and what that binding then requires of a
 * signing payload. SessionIdRegistry remembers up to 4096 session identifiers, each with the host
 * key it was first bound under, forgetting the oldest when full. AgentConnection::bind refuses a
 * connection that already holds a non-forwarding binding, then has the verifier check the host key
 * signature, then records the identifier, and keeps the new binding only if every step passed.
 * authorization_requirement compares a payload's session id and optional host key with that
 * binding.
 */
#include "vemri_protocol/agent/binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::testing::expect_error;
using vemri_protocol::agent::AgentConnection;
using vemri_protocol::agent::AuthorizationRequirement;
using vemri_protocol::agent::HostKeyVerifier;
using vemri_protocol::agent::SessionIdRegistry;
using vemri_protocol::agent::SigningPayload;
using vemri_protocol::agent::UnverifiedSessionBind;
using vemri_protocol::agent::VerifiedBinding;

// Accepts every signature except the text "bad", and records what it was asked.
class FakeVerifier : public HostKeyVerifier {
 public:
  // Copies of the three arguments of one verification call.
  struct Call {
    Bytes host_key, session_id, signature;
  };

  vemri_core::Status verify_host_key_signature(
      std::span<const std::uint8_t> host_key, std::span<const std::uint8_t> session_id,
      std::span<const std::uint8_t> signature) const override {
    // The call is logged before the check, so refused signatures are counted too.
    calls.push_back({{host_key.begin(), host_key.end()},
                     {session_id.begin(), session_id.end()},
                     {signature.begin(), signature.end()}});
    if (calls.back().signature == to_bytes("bad")) {
      return vemri_core::fail(Error::verification("session binding signature is invalid"));
    }
    return {};
  }

  // Mutable because the overridden verify method is const.
  mutable std::vector<Call> calls;
};

// id_of(1) is "session-1", a prefix of "session-10", which the duplicate test uses to show
// identifiers are compared whole.
Bytes id_of(int n) { return to_bytes("session-" + std::to_string(n)); }

// Defaults give a non-forwarding record under host-a whose signature "good" the fake verifier
// accepts.
UnverifiedSessionBind record(std::string_view session_id, bool forwarding = false,
                             std::string_view signature = "good",
                             std::string_view host_key = "host-a") {
  return {to_bytes(host_key), to_bytes(session_id), to_bytes(signature), forwarding};
}

// Without a host key the payload stands for the publickey cases of the table below, with one for
// the hostbound cases; the other fields are fixed.
SigningPayload payload(std::string_view session_id,
                       std::optional<std::string_view> host_key = std::nullopt) {
  SigningPayload p{to_bytes(session_id), "alice", "ssh-connection", "ssh-ed25519", std::nullopt};
  if (host_key) p.host_key = to_bytes(*host_key);
  return p;
}

const Bytes kHostA = to_bytes("host-a");
const Bytes kHostB = to_bytes("host-b");

TEST(SessionIdRegistry, RefusesAnIdentifierUnderAnotherHostKeyAndKeepsOneCopy) {
  SessionIdRegistry registry;
  // 4096 is the capacity the eviction test below fills.
  EXPECT_EQ(registry.capacity(), 4096u);
  ASSERT_TRUE(registry.record(id_of(1), kHostA));
  auto again = registry.record(id_of(1), kHostB);
  // Only the host key differs, yet the identifier is refused as a duplicate and the first key
  // stays.
  expect_error(again, Error::Kind::Protocol, "protocol violation: duplicate session identifier");
  // Its own host key binds it again (a forwarded agent channel of the same session).
  EXPECT_TRUE(registry.record(id_of(1), kHostA));
  EXPECT_EQ(registry.size(), 1u);
  // Host keys are compared as whole byte strings, so neither a longer key nor a prefix matches.
  EXPECT_FALSE(registry.record(id_of(1), to_bytes("host-a2"))) << "a longer key is another key";
  EXPECT_FALSE(registry.record(id_of(1), to_bytes("host-"))) << "so is a prefix";
  // Same prefix, other length: a different identifier.
  EXPECT_TRUE(registry.record(to_bytes("session-10"), kHostB));
}

// Filling 4096 then adding 4097 evicts id 1, the oldest; a refused record evicts nothing, but
// accepting the forgotten id 1 again evicts id 2, and that id then evicts 3.
TEST(SessionIdRegistry, ForgetsTheOldestWhenFull) {
  SessionIdRegistry registry;
  for (int i = 1; i <= 4096; ++i) ASSERT_TRUE(registry.record(id_of(i), kHostA));
  EXPECT_FALSE(registry.record(id_of(1), kHostB));
  ASSERT_TRUE(registry.record(id_of(4097), kHostA));
  EXPECT_EQ(registry.size(), 4096u);
  EXPECT_FALSE(registry.record(id_of(2), kHostB));
  // Forgotten, so accepted again under any key; forgets the second.
  EXPECT_TRUE(registry.record(id_of(1), kHostB));
  EXPECT_EQ(registry.size(), 4096u);
  EXPECT_TRUE(registry.record(id_of(2), kHostB));
  EXPECT_FALSE(registry.record(id_of(4097), kHostB));
  EXPECT_FALSE(registry.record(id_of(1), kHostA)) << "remembered now with its new key";
}

TEST(AgentConnectionBind, VerifiesRecordsAndKeepsTheBinding) {
  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection connection;
  EXPECT_FALSE(connection.binding());

  // One bind makes exactly one verifier call, carrying the record's host key, session id and
  // signature as given.
  ASSERT_TRUE(connection.bind(record("sid-1"), verifier, registry));
  ASSERT_EQ(verifier.calls.size(), 1u);
  EXPECT_EQ(verifier.calls[0].host_key, to_bytes("host-a"));
  EXPECT_EQ(verifier.calls[0].session_id, to_bytes("sid-1"));
  EXPECT_EQ(verifier.calls[0].signature, to_bytes("good"));
  EXPECT_EQ(connection.binding(), (VerifiedBinding{to_bytes("host-a"), to_bytes("sid-1"), false}));
}

// After a binding without forwarding, every later bind is refused before verification and its
// identifier is never recorded, which the accepted record of sid-2 under host-b shows.
TEST(AgentConnectionBind, BindingWithoutForwardingIsFinal) {
  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection connection;
  ASSERT_TRUE(connection.bind(record("sid-1"), verifier, registry));

  for (auto next : {record("sid-1"), record("sid-2"), record("sid-3", true)}) {
    auto s = connection.bind(std::move(next), verifier, registry);
    expect_error(s, Error::Kind::Protocol,
                 "protocol violation: connection already bound for authentication");
  }
  EXPECT_EQ(verifier.calls.size(), 1u);  // refused before verification
  EXPECT_TRUE(registry.record(to_bytes("sid-2"), kHostB));
  EXPECT_EQ(connection.binding()->session_id, to_bytes("sid-1"));
}

TEST(AgentConnectionBind, FailedVerificationChangesNothing) {
  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection connection;

  // A bad signature leaves the connection unbound and the registry untouched, so the same
  // identifier binds right after.
  auto s = connection.bind(record("sid-1", false, "bad"), verifier, registry);
  expect_error(s, "verification failed: session binding signature is invalid");
  EXPECT_FALSE(connection.binding());
  ASSERT_TRUE(connection.bind(record("sid-1"), verifier, registry));  // identifier not burnt
}

TEST(AgentConnectionBind, IdentifierUnderAnotherHostKeyKeepsTheFormerBinding) {
  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection first, second;
  ASSERT_TRUE(first.bind(record("sid-1"), verifier, registry));
  ASSERT_TRUE(second.bind(record("sid-2", true), verifier, registry));

  // Verification passes here, but the registry holds sid-1 under host-a, so the bind fails and the
  // earlier forwarding binding stays.
  auto s = second.bind(record("sid-1", false, "good", "host-b"), verifier, registry);
  expect_error(s, "protocol violation: duplicate session identifier");
  EXPECT_EQ(second.binding(), (VerifiedBinding{to_bytes("host-a"), to_bytes("sid-2"), true}));
}

// OpenSSH binds each agent channel it forwards, on a connection of its own, to the session it
// logged in with: the same identifier and host key, now with the forwarding flag.
TEST(AgentConnectionBind, ForwardedChannelsBindTheLoginSessionAgain) {
  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection login;
  ASSERT_TRUE(login.bind(record("sid-1"), verifier, registry));
  for (int channel = 0; channel < 2; ++channel) {
    AgentConnection forwarded;
    ASSERT_TRUE(forwarded.bind(record("sid-1", true), verifier, registry)) << channel;
    EXPECT_EQ(forwarded.binding(), (VerifiedBinding{to_bytes("host-a"), to_bytes("sid-1"), true}));
  }
  // One call for the login plus one per channel; the registry still holds a single entry because
  // identifier and key match.
  EXPECT_EQ(verifier.calls.size(), 3u) << "every bind is verified again";
  EXPECT_EQ(registry.size(), 1u);

  AgentConnection forged;
  // The registry would accept this identifier and key, so only the signature check keeps the
  // forged record out.
  EXPECT_FALSE(forged.bind(record("sid-1", true, "bad"), verifier, registry));
  EXPECT_FALSE(forged.binding()) << "the same record with a bad signature does not bind";
}

// A forwarding binding is swapped for each newer bind; once a non-forwarding one lands, as with
// sid-3, further binds are refused.
TEST(AgentConnectionBind, ForwardingBindingIsReplacedByTheNextBind) {
  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection connection;
  ASSERT_TRUE(connection.bind(record("sid-1", true), verifier, registry));
  ASSERT_TRUE(connection.bind(record("sid-2", true, "good", "host-b"), verifier, registry));
  EXPECT_EQ(connection.binding(), (VerifiedBinding{to_bytes("host-b"), to_bytes("sid-2"), true}));
  ASSERT_TRUE(connection.bind(record("sid-3"), verifier, registry));
  EXPECT_EQ(connection.binding(), (VerifiedBinding{to_bytes("host-a"), to_bytes("sid-3"), false}));
  EXPECT_FALSE(connection.bind(record("sid-4"), verifier, registry));
}

// No binding, no payload or a forwarding binding impose nothing. Under a direct binding the
// payload session id must match exactly, and a payload host key must match the bound key; when
// both differ the host key refusal is the one reported.
TEST(AuthorizationRequirement, ComparesThePayloadWithTheBinding) {
  using R = AuthorizationRequirement;
  const R unconstrained{R::Unconstrained{}};
  const R bound{R::Bound{}};
  const R host_key_mismatch{R::Refuse{"signed host key does not match the verified binding"}};
  const R session_mismatch{R::Refuse{"signing payload session id does not match verified binding"}};

  FakeVerifier verifier;
  SessionIdRegistry registry;
  AgentConnection unbound, direct, forwarding;
  ASSERT_TRUE(direct.bind(record("sid-1"), verifier, registry));
  ASSERT_TRUE(forwarding.bind(record("sid-2", true), verifier, registry));

  struct Case {
    const char* name;
    const AgentConnection& connection;
    std::optional<SigningPayload> payload;
    R expected;
  } cases[] = {
      {"no binding", unbound, payload("sid-1"), unconstrained},
      {"no payload", direct, std::nullopt, unconstrained},
      {"forwarding, other session", forwarding, payload("other", "host-z"), unconstrained},
      {"publickey, same session", direct, payload("sid-1"), bound},
      {"publickey, other session", direct, payload("sid-2"), session_mismatch},
      {"publickey, longer session id", direct, payload("sid-1x"), session_mismatch},
      {"hostbound, same key and session", direct, payload("sid-1", "host-a"), bound},
      {"hostbound, same key, other session", direct, payload("sid-9", "host-a"), session_mismatch},
      {"hostbound, other key, same session", direct, payload("sid-1", "host-b"), host_key_mismatch},
      {"hostbound, other key and session", direct, payload("sid-9", "host-b"), host_key_mismatch},
      {"hostbound, key prefix", direct, payload("sid-1", "host"), host_key_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.connection.authorization_requirement(c.payload), c.expected);
  }
}

}  // namespace
