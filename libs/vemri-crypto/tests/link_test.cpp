/*
 * Tests SecureLink against a PhonePeer that plays the phone's side. The tests cover a full
 * handshake with the pinned phone, refusal of another phone or of a garbage reply, traffic in both
 * directions, and messages opened out of order by nonce. A table also runs every operation from
 * every state. Each test's link is pinned to the fixture's phone, and the table builds a fresh
 * phone and link per case, so no case sees another's state.
 */
#include "vemri_crypto/link.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/phone_peer.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using test_support::generated_identity;
using test_support::PhonePeer;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_core::testing::outcome;
using vemri_crypto::link::LinkState;
using vemri_crypto::link::SecureLink;
using vemri_crypto::session::StaticIdentity;

// Copies a fixed-size public key into the byte vector SecureLink::initiator takes as its pin.
Bytes key_bytes(std::span<const std::uint8_t, 32> key) { return Bytes(key.begin(), key.end()); }

// Drives the handshake as the phone client does; returns the lengths of the messages sent
// and of the phone's non-empty answers.
std::vector<std::size_t> drive(SecureLink& link, PhonePeer& phone) {
  std::vector<std::size_t> lengths;
  while (!link.is_handshake_finished()) {
    auto next = link.next_handshake_message();
    EXPECT_TRUE(next);
    // A failed or empty next message ends the loop, so a stalled handshake returns early instead
    // of spinning.
    if (!next || !*next) break;
    lengths.push_back((*next)->size());
    Bytes answer = phone.answer(**next);
    // The phone answers the final message with nothing. Continuing rechecks is_handshake_finished,
    // which is then true.
    if (answer.empty()) continue;
    lengths.push_back(answer.size());
    EXPECT_TRUE(link.read_handshake_message(answer));
  }
  return lengths;
}

class Link : public ::testing::Test {
 protected:
  // Declaration order matters: workstation and phone are constructed before link, whose
  // initializer uses both.
  StaticIdentity workstation = generated_identity();
  PhonePeer phone;
  SecureLink link = pinned_to(phone);

  SecureLink pinned_to(const PhonePeer& peer) {
    auto made = SecureLink::initiator(workstation, key_bytes(peer.identity().public_key()));
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  vemri_crypto::session::SecureSession establish() {
    drive(link, phone);
    EXPECT_TRUE(link.finish());
    // Returns the phone's end, set up with the workstation's public key, for the test to seal and
    // open against.
    return phone.finish(workstation.public_key());
  }
};

TEST_F(Link, RefusesAnExpectedKeyOfTheWrongLength) {
  // Zero and the lengths either side of 32.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    expect_error(SecureLink::initiator(workstation, Bytes(length, 1)),
                 "malformed message: expected peer key must be 32 bytes");
  }
}

TEST_F(Link, HandshakesWithThePinnedPhoneAndCarriesTraffic) {
  EXPECT_TRUE(link.state().holds<LinkState::Handshaking>());
  // These are the three XX messages. The first is 32 bytes for the ephemeral key. The second is
  // 96: the phone's ephemeral key, its static key encrypted with a 16-byte tag, and the empty
  // payload's tag. The third is 64: the workstation's encrypted static key and the payload tag.
  EXPECT_EQ(drive(link, phone), (std::vector<std::size_t>{32, 96, 64}));
  auto peer = link.finish();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(std::ranges::equal(*peer, phone.identity().public_key()));
  EXPECT_TRUE(link.state().holds<LinkState::Established>());
  auto phone_end = phone.finish(workstation.public_key());

  auto request = link.seal(Bytes{'h', 'i'});
  ASSERT_TRUE(request);
  EXPECT_EQ(phone_end.decrypt(*request), (Bytes{'h', 'i'}));
  auto response = phone_end.encrypt(Bytes{'o', 'k'});
  EXPECT_EQ(link.open(*response), (Bytes{'o', 'k'}));
}

TEST_F(Link, WritesTheFirstMessageOnlyOnce) {
  auto first = link.next_handshake_message();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 32u);
  auto second = link.next_handshake_message();
  ASSERT_TRUE(second);
  // After the first message it is the phone's turn, so the link offers nothing rather than an
  // error.
  EXPECT_FALSE(*second);
}

TEST_F(Link, RejectsAnotherPhoneAsSoonAsItsReplyIsRead) {
  PhonePeer stranger;
  auto first = link.next_handshake_message();
  ASSERT_TRUE(first && *first);
  // The stranger's reply is well formed and authenticates within its own handshake, so only the
  // pin check refuses it.
  expect_error(link.read_handshake_message(stranger.answer(**first)),
               "verification failed: peer static key does not match the expected identity");
  // No third message, which would carry the workstation's static key to the stranger.
  EXPECT_TRUE(link.state().holds<LinkState::Failed>());
  expect_error(link.next_handshake_message(), "protocol violation: link handshake failed");
  // finish has one message for every state other than Handshaking, Failed included.
  expect_error(link.finish(), "protocol violation: link is not handshaking");
  expect_error(link.seal(Bytes{1}), "protocol violation: link is not established");
}

TEST_F(Link, GarbageReplyFailsTheLinkForGood) {
  ASSERT_TRUE(link.next_handshake_message());
  // The reply has the same length as a genuine reply, and the noise read rejects it as
  // unauthenticated.
  expect_error(link.read_handshake_message(Bytes(96, 0x33)),
               "verification failed: noise handshake message did not authenticate");
  EXPECT_TRUE(link.state().holds<LinkState::Failed>());
  expect_error(link.next_handshake_message(), "protocol violation: link handshake failed");
  expect_error(link.finish(), "protocol violation: link is not handshaking");
  expect_error(link.seal(Bytes{1}), "protocol violation: link is not established");
}

TEST_F(Link, SealingWhileHandshakingFailsAndTheHandshakeStillCompletes) {
  expect_error(link.seal(Bytes{1}), "protocol violation: link is not established");
  EXPECT_TRUE(link.state().holds<LinkState::Handshaking>());
  establish();
  EXPECT_TRUE(link.state().holds<LinkState::Established>());
}

TEST_F(Link, TamperedMessageIsRejectedAndTheNextGenuineOneOpens) {
  auto phone_end = establish();
  auto genuine = *phone_end.encrypt(Bytes{7, 7});
  auto tampered = genuine;
  tampered[0] ^= 0xFF;
  // The failed open leaves the receive counter where it was, so the genuine message still opens at
  // nonce 0.
  expect_error(link.open(tampered), "verification failed: session message did not authenticate");
  EXPECT_TRUE(link.state().holds<LinkState::Established>());
  EXPECT_EQ(link.open(genuine), (Bytes{7, 7}));
}

// A message the phone sealed later may open first, under its own nonce; each nonce opens once
// and the counter moves past every nonce taken.
TEST_F(Link, OpensAMessageThatOvertookAnEarlierOneUnderItsNonceAndNoNonceTwice) {
  EXPECT_TRUE(link.receive_nonces(4).empty());  // not established yet
  auto phone_end = establish();
  const auto first = *phone_end.encrypt(Bytes{1});
  const auto second = *phone_end.encrypt(Bytes{2});
  // The phone sealed first at nonce 0 and second at nonce 1. With the counter at 0, the fresh
  // nonces up to two ahead are 0, 1 and 2.
  EXPECT_EQ(link.receive_nonces(2), (std::vector<std::uint64_t>{0, 1, 2}));
  // Opened at the counter, nonce 0, the second message does not authenticate, and the counter
  // stays at 0.
  expect_error(link.open(second), "verification failed: session message did not authenticate");
  EXPECT_EQ(link.open_at(1, second), (Bytes{2}));
  // Nonce 1 is taken, but the counter stays at 0 because 0 is still unopened.
  EXPECT_EQ(link.receive_nonces(2), (std::vector<std::uint64_t>{0, 2}));
  expect_error(link.open_at(1, second),
               "verification failed: session nonce already used or not yet open");
  EXPECT_EQ(link.open(first), (Bytes{1}));
  // Opening nonce 0 moves the counter past the already taken 1, to 2.
  EXPECT_EQ(link.receive_nonces(0), (std::vector<std::uint64_t>{2}));
  expect_error(link.open_at(0, first),
               "verification failed: session nonce already used or not yet open");
  // At the counter, now 2, the first message no longer authenticates. The next message the phone
  // seals is at nonce 2 and opens.
  expect_error(link.open(first), "verification failed: session message did not authenticate");
  EXPECT_EQ(link.open(*phone_end.encrypt(Bytes{3})), (Bytes{3}));
}

TEST_F(Link, StateOrFailedKeepsOnlyAnEstablishedSession) {
  auto phone_end = establish();
  EXPECT_TRUE(vemri_crypto::link::state_or_failed(LinkState{LinkState::Failed{}})
                  .holds<LinkState::Failed>());
  auto handshake = vemri_crypto::session::Handshake::start(workstation, false);
  ASSERT_TRUE(handshake);
  EXPECT_TRUE(
      vemri_crypto::link::state_or_failed(LinkState{LinkState::Handshaking{std::move(*handshake)}})
          .holds<LinkState::Failed>());
}

// Every operation in every state: its outcome and the state it leaves.
enum class From { Handshaking, Established, Failed };
enum class Op { Next, Read, Finish, Seal, Open };

struct TransitionCase {
  const char* name;
  From from;
  Op op;
  const char* error;  // display text, or null for success
  From to;
};

// Three states times five operations gives fifteen cases. error is the exact display text
// expected, and to is the state the operation must leave. An early finish ends in Failed because
// finish spends the handshake.
const TransitionCase kTransitions[] = {
    {"next while handshaking", From::Handshaking, Op::Next, nullptr, From::Handshaking},
    {"bad read while handshaking", From::Handshaking, Op::Read,
     "verification failed: noise handshake message did not authenticate", From::Failed},
    {"early finish", From::Handshaking, Op::Finish,
     "protocol violation: noise handshake is not finished", From::Failed},
    {"seal while handshaking", From::Handshaking, Op::Seal,
     "protocol violation: link is not established", From::Handshaking},
    {"open while handshaking", From::Handshaking, Op::Open,
     "protocol violation: link is not established", From::Handshaking},
    {"next when established", From::Established, Op::Next, nullptr, From::Established},
    {"read when established", From::Established, Op::Read,
     "protocol violation: handshake message after establishment", From::Established},
    {"finish when established", From::Established, Op::Finish,
     "protocol violation: link is not handshaking", From::Established},
    {"seal when established", From::Established, Op::Seal, nullptr, From::Established},
    {"bad open when established", From::Established, Op::Open,
     "verification failed: session message did not authenticate", From::Established},
    {"next when failed", From::Failed, Op::Next, "protocol violation: link handshake failed",
     From::Failed},
    {"read when failed", From::Failed, Op::Read, "protocol violation: link handshake failed",
     From::Failed},
    {"finish when failed", From::Failed, Op::Finish, "protocol violation: link is not handshaking",
     From::Failed},
    {"seal when failed", From::Failed, Op::Seal, "protocol violation: link is not established",
     From::Failed},
    {"open when failed", From::Failed, Op::Open, "protocol violation: link is not established",
     From::Failed},
};

bool in_state(const SecureLink& link, From s) {
  switch (s) {
    case From::Handshaking: return link.state().holds<LinkState::Handshaking>();
    case From::Established: return link.state().holds<LinkState::Established>();
    case From::Failed: return link.state().holds<LinkState::Failed>();
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// The outcome of one operation: "ok" or the error's display text.
std::string apply(SecureLink& link, Op op) {
  // The same 96 bytes of one value serve as a handshake reply and as a transport message; neither
  // authenticates.
  const Bytes garbage(96, 0x44);
  switch (op) {
    case Op::Next: return outcome(link.next_handshake_message());
    case Op::Read: return outcome(link.read_handshake_message(garbage));
    case Op::Finish: return outcome(link.finish());
    case Op::Seal: return outcome(link.seal(Bytes{1, 2, 3}));
    case Op::Open: return outcome(link.open(garbage));
  }
  // Reached only for a value outside the listed enumerators.
  return "no such operation";
}

TEST_F(Link, TransitionTable) {
  for (const auto& c : kTransitions) {
    SCOPED_TRACE(c.name);
    PhonePeer peer;
    SecureLink subject = pinned_to(peer);
    if (c.from == From::Established) {
      drive(subject, peer);
      ASSERT_TRUE(subject.finish());
    } else if (c.from == From::Failed) {
      // A case reaches Failed through a garbage reply read before any message has been written.
      ASSERT_FALSE(subject.read_handshake_message(Bytes(96, 0x33)));
    }
    ASSERT_TRUE(in_state(subject, c.from));
    // A null error means the operation must succeed, which outcome shows as ok.
    EXPECT_EQ(apply(subject, c.op), c.error ? c.error : "ok");
    EXPECT_TRUE(in_state(subject, c.to));
  }
}

}  // namespace
