/*
 * Tests the session module end to end. StaticIdentity is built from 32-byte private keys. Two
 * local Handshakes run the three-message exchange, and the resulting Sessions must pass
 * verify_peer before into_transport yields a SecureSession. The SecureSession tests cover tag
 * overhead, size limits, tamper rejection and moved-from behaviour. A last test pins how the
 * six-digit short authentication string is derived from the handshake hash.
 */
#include "vemri_crypto/session.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "support/phone_peer.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using test_support::generated_identity;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_crypto::session::Handshake;
using vemri_crypto::session::SecureSession;
using vemri_crypto::session::Session;
using vemri_crypto::session::StaticIdentity;

// Identities holding private keys cannot be copied, only moved.
static_assert(!std::is_copy_constructible_v<StaticIdentity>);
static_assert(!std::is_copy_assignable_v<StaticIdentity>);

TEST(StaticIdentity, RefusesPrivateKeysOfTheWrongLength) {
  // Too short, one short and one long all fail with the same message.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    expect_error(StaticIdentity::from_private(Bytes(length, 7)),
                 "malformed message: static private key must be 32 bytes");
  }
}

TEST(StaticIdentity, RebuildsTheSameKeyFromItsStoredBytes) {
  const StaticIdentity generated = generated_identity();
  // private_key() bytes are the stored form; from_private must rebuild the same public key from
  // them.
  const Bytes stored(generated.private_key().begin(), generated.private_key().end());
  auto rebuilt = StaticIdentity::from_private(stored);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(std::ranges::equal(rebuilt->public_key(), generated.public_key()));
  EXPECT_TRUE(std::ranges::equal(rebuilt->private_key(), stored));
}

TEST(StaticIdentity, KeepsUnclampedBytesAndDerivesTheRfc7748PublicKey) {
  // RFC 7748 section 6.1, Alice's key pair.
  const Bytes alice_private{0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                            0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                            0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const Bytes alice_public{0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                           0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                           0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  auto identity = StaticIdentity::from_private(alice_private);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(std::ranges::equal(identity->public_key(), alice_public));
  // private_key() returns the input bytes unchanged, while the public key still matches the RFC
  // value.
  EXPECT_TRUE(std::ranges::equal(identity->private_key(), alice_private));
}

// Our initiator against our responder, both through this module.
class NoiseSession : public ::testing::Test {
 protected:
  StaticIdentity workstation = generated_identity();
  StaticIdentity phone = generated_identity();
  // The flag is false for the initiator and true for the responder, as checked through responder()
  // below.
  Handshake initiator = *Handshake::start(workstation, false);
  Handshake responder = *Handshake::start(phone, true);

  // Runs the three messages and returns their lengths.
  std::vector<std::size_t> run() {
    std::vector<std::size_t> lengths;
    for (int i = 0; i < 3; ++i) {
      // Even steps are the initiator's, so the order is initiator, responder, initiator.
      Handshake& from = i % 2 == 0 ? initiator : responder;
      Handshake& to = i % 2 == 0 ? responder : initiator;
      EXPECT_TRUE(from.is_my_turn());
      auto message = from.write_message();
      EXPECT_TRUE(message);
      lengths.push_back(message->size());
      EXPECT_TRUE(to.read_message(*message));
    }
    return lengths;
  }

  std::pair<Session, Session> finished() {
    run();
    // finish consumes the handshake, hence the std::move.
    auto a = std::move(initiator).finish();
    auto b = std::move(responder).finish();
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
  }

  std::pair<SecureSession, SecureSession> transports() {
    auto [a, b] = finished();
    // Each side must verify the other's public key, or into_transport below is refused.
    EXPECT_TRUE(a.verify_peer(phone.public_key()));
    EXPECT_TRUE(b.verify_peer(workstation.public_key()));
    auto sa = std::move(a).into_transport();
    auto sb = std::move(b).into_transport();
    EXPECT_TRUE(sa && sb);
    return {std::move(*sa), std::move(*sb)};
  }
};

TEST_F(NoiseSession, HandshakeLearnsKeysAndBothSidesShowTheSameCode) {
  EXPECT_FALSE(initiator.responder());
  EXPECT_TRUE(responder.responder());
  // The XX pattern gives 32, 96 and 64 bytes with empty payloads.
  EXPECT_EQ(run(), (std::vector<std::size_t>{32, 96, 64}));
  EXPECT_TRUE(initiator.is_finished() && responder.is_finished());
  auto a = std::move(initiator).finish();
  auto b = std::move(responder).finish();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::ranges::equal(a->remote_static(), phone.public_key()));
  EXPECT_TRUE(std::ranges::equal(b->remote_static(), workstation.public_key()));
  EXPECT_EQ(a->handshake_hash(), b->handshake_hash());
  EXPECT_EQ(a->short_authentication_string(), b->short_authentication_string());
  EXPECT_EQ(a->short_authentication_string().size(), 6u);
  // A finished session starts unverified even though the keys were learned.
  EXPECT_FALSE(a->verified());
}

TEST_F(NoiseSession, WritingOutOfTurnFails) {
  // The responder cannot write first, and after three messages the initiator has no further
  // handshake message to write.
  expect_error(responder.write_message(), "protocol violation: noise handshake write failed");
  run();
  expect_error(initiator.write_message(), "protocol violation: noise handshake write failed");
}

TEST_F(NoiseSession, ReadingChecksTheLimitBeforeTheMessage) {
  ASSERT_TRUE(initiator.write_message());
  // The size limit is checked before anything else: 65536 is refused outright, while 65535 bytes
  // reach decryption and fail authentication.
  expect_error(initiator.read_message(Bytes(65536)),
               "protocol violation: noise message exceeds the limit");
  expect_error(initiator.read_message(Bytes(65535, 0x5a)),
               "verification failed: noise handshake message did not authenticate");
  // Reading out of turn counts as a message that did not authenticate.
  Handshake fresh = *Handshake::start(workstation, false);
  expect_error(fresh.read_message(Bytes(96)),
               "verification failed: noise handshake message did not authenticate");
}

TEST_F(NoiseSession, FinishingEarlyFails) {
  ASSERT_TRUE(initiator.write_message());
  expect_error(std::move(initiator).finish(),
               "protocol violation: noise handshake is not finished");
}

TEST_F(NoiseSession, TransportNeedsAVerifiedPeer) {
  auto [a, b] = finished();
  // b was never verified, so it cannot become a transport.
  expect_error(std::move(b).into_transport(),
               "protocol violation: refusing a session whose peer was never verified");
  expect_error(a.verify_peer(workstation.public_key()),
               "verification failed: peer static key does not match the expected identity");
  EXPECT_FALSE(a.verified());
  expect_error(std::move(a).into_transport(),
               "protocol violation: refusing a session whose peer was never verified");
}

TEST_F(NoiseSession, VerifyPeerRefusesAWrongLengthAndCanBeRetried) {
  auto [a, b] = finished();
  const Bytes key(phone.public_key().begin(), phone.public_key().end());
  // A wrong-length key is refused as malformed. It does not lock the session, and the later
  // correct call succeeds.
  expect_error(a.verify_peer(std::span(key).first(31)),
               "malformed message: expected static key must be 32 bytes");
  EXPECT_FALSE(a.verified());
  EXPECT_TRUE(a.verify_peer(key));
  EXPECT_TRUE(a.verified());
  EXPECT_TRUE(std::move(a).into_transport());
}

TEST_F(NoiseSession, TransportRoundTripsAndKeepsItsLimits) {
  auto [workstation_end, phone_end] = transports();
  const Bytes request{'p', 'i', 'n', 'g'};
  auto sealed = workstation_end.encrypt(request);
  ASSERT_TRUE(sealed);
  // Each sealed message adds a 16-byte tag, so an empty payload seals to exactly 16 bytes.
  EXPECT_EQ(sealed->size(), request.size() + 16);
  EXPECT_EQ(phone_end.decrypt(*sealed), request);
  auto reply = phone_end.encrypt({});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 16u);
  EXPECT_EQ(workstation_end.decrypt(*reply), Bytes{});

  // 65519 + 16 = 65535 is the largest sealed message, so 65520 bytes of payload cannot be
  // encrypted.
  auto largest = workstation_end.encrypt(Bytes(65519, 1));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65535u);
  EXPECT_EQ(phone_end.decrypt(*largest)->size(), 65519u);
  expect_error(workstation_end.encrypt(Bytes(65520, 1)),
               "protocol violation: session encryption failed");
  expect_error(phone_end.decrypt(Bytes(65536)),
               "protocol violation: session message exceeds the limit");
  expect_error(phone_end.decrypt(Bytes(65535)),
               "verification failed: session message did not authenticate");
  // 15 bytes is shorter than one tag, so it fails authentication rather than the limit.
  expect_error(phone_end.decrypt(Bytes(15)),
               "verification failed: session message did not authenticate");
}

TEST_F(NoiseSession, TamperedMessageFailsAndTheNextGenuineOneOpens) {
  auto [workstation_end, phone_end] = transports();
  auto first = *workstation_end.encrypt(Bytes{1});
  auto second = *workstation_end.encrypt(Bytes{2});
  // Flips the first and the last byte of the sealed message.
  for (std::size_t i : {std::size_t{0}, first.size() - 1}) {
    auto tampered = first;
    tampered[i] ^= 0x01;
    expect_error(phone_end.decrypt(tampered),
                 "verification failed: session message did not authenticate");
  }
  // The failed attempts did not advance the receive counter: the untouched first message still
  // opens, and then the second.
  EXPECT_EQ(phone_end.decrypt(first), Bytes{1});
  EXPECT_EQ(phone_end.decrypt(second), Bytes{2});
}

TEST_F(NoiseSession, MovedFromSessionRefusesToSealOrOpen) {
  auto [workstation_end, phone_end] = transports();
  // The moved-to session keeps the send state, and phone_end opens what it seals.
  SecureSession taken = std::move(workstation_end);
  expect_error(workstation_end.encrypt(Bytes{1}),  // NOLINT(bugprone-use-after-move)
               "protocol violation: session encryption failed");
  EXPECT_EQ(phone_end.decrypt(*taken.encrypt(Bytes{2})), Bytes{2});
}

// The code is the first four hash bytes read big-endian, modulo 1000000, zero-padded to six
// digits. For example, 0x000F4240 = 1000000 gives "000000", and 0xFFFFFFFF = 4294967295 gives
// "967295".
TEST(ShortAuthenticationString, UsesTheFirstFourHashBytesModuloAMillion) {
  struct Case {
    std::array<std::uint8_t, 4> prefix;
    const char* code;
  };
  const Case cases[] = {
      {{0x00, 0x0F, 0x42, 0x40}, "000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
      {{0x00, 0x00, 0x00, 0x2A}, "000042"},
      {{0x00, 0x0F, 0x42, 0x3F}, "999999"},
  };
  for (const auto& c : cases) {
    vemri_crypto::session::HandshakeHash hash{};
    // The other hash bytes are filled with 0xAB to show they do not affect the code.
    hash.fill(0xAB);
    std::copy(c.prefix.begin(), c.prefix.end(), hash.begin());
    EXPECT_EQ(vemri_crypto::session::short_authentication_string(hash), c.code);
  }
}

}  // namespace
