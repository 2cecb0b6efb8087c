/*
 * Exercises the XX handshake end to end between two in-process parties, with fresh static keys for
 * each test, and then the transport states split from it. The checks cover message lengths, turn
 * order, aborting after a forged message, length limits and a low-order key. They also cover
 * replay and read-ahead handling, moved-from objects, and rebuilding a key pair from its stored
 * private key.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "noise/dh.hpp"
#include "noise/handshake_state.hpp"

namespace {

using noise::Bytes;
using noise::Error;
using noise::HandshakeState;
using noise::Role;

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// An empty prologue and no injected ephemeral, so each party generates its ephemeral when it
// writes e.
HandshakeState party(Role role, const noise::KeyPair& key) {
  auto state = HandshakeState::initialize({.role = role,
                                           .prologue = {},
                                           .static_private = key.private_key.view(),
                                           .ephemeral_private = std::nullopt});
  EXPECT_TRUE(state);
  return std::move(*state);
}

class NoiseHandshake : public ::testing::Test {
 protected:
  noise::KeyPair initiator_key = *noise::generate_keypair();
  noise::KeyPair responder_key = *noise::generate_keypair();
  HandshakeState initiator = party(Role::Initiator, initiator_key);
  HandshakeState responder = party(Role::Responder, responder_key);

  // Messages alternate initiator, responder, initiator, each with an empty payload; any failure
  // stops the helper.
  void run_handshake() {
    for (int i = 0; i < 3; ++i) {
      auto& from = i % 2 == 0 ? initiator : responder;
      auto& to = i % 2 == 0 ? responder : initiator;
      auto message = from.write_message({});
      ASSERT_TRUE(message);
      ASSERT_TRUE(to.read_message(*message));
    }
  }
};

TEST_F(NoiseHandshake, LearnsStaticKeysAndSharesTheHash) {
  EXPECT_TRUE(initiator.is_my_turn());
  EXPECT_FALSE(responder.is_my_turn());
  std::array<std::size_t, 3> lengths{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& from = i % 2 == 0 ? initiator : responder;
    auto& to = i % 2 == 0 ? responder : initiator;
    auto message = from.write_message({});
    ASSERT_TRUE(message);
    lengths[i] = message->size();
    ASSERT_TRUE(to.read_message(*message));
  }
  // With empty payloads the lengths are 32 for e alone, 32 + 48 + 16 for e, the sealed s and the
  // payload tag, and 48 + 16 for the sealed s and the tag.
  EXPECT_EQ(lengths, (std::array<std::size_t, 3>{32, 96, 64}));
  EXPECT_TRUE(initiator.is_finished() && responder.is_finished());
  EXPECT_FALSE(initiator.is_my_turn() || responder.is_my_turn());
  // Matching hashes show that both sides mixed the same bytes in the same order.
  EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
  EXPECT_EQ(initiator.remote_static(), responder_key.public_key);
  EXPECT_EQ(responder.remote_static(), initiator_key.public_key);
}

TEST_F(NoiseHandshake, RefusesOutOfTurnWithoutHarm) {
  // Turn errors must not abort, so the handshake then runs through normally.
  EXPECT_EQ(responder.write_message({}).error(), Error::OutOfTurn);
  EXPECT_EQ(initiator.read_message(Bytes(96)).error(), Error::OutOfTurn);
  EXPECT_EQ(initiator.split().error(), Error::NotFinished);
  run_handshake();
  // After the third message neither side may write or read.
  EXPECT_EQ(initiator.write_message({}).error(), Error::OutOfTurn);
  EXPECT_EQ(responder.read_message({}).error(), Error::OutOfTurn);
}

TEST_F(NoiseHandshake, AbortsAfterAForgedMessage) {
  auto first = initiator.write_message({});
  ASSERT_TRUE(responder.read_message(*first));
  auto reply = *responder.write_message({});
  // Byte 40 lies inside the sealed static key (bytes 32 to 79), so the S token fails to open.
  reply[40] ^= 1;
  EXPECT_EQ(initiator.read_message(reply).error(), Error::Decrypt);
  EXPECT_TRUE(initiator.is_aborted());
  EXPECT_FALSE(initiator.is_my_turn());
  // Once aborted, the state reports Aborted rather than OutOfTurn.
  EXPECT_EQ(initiator.write_message({}).error(), Error::Aborted);
}

TEST_F(NoiseHandshake, RefusesShortAndOverlongMessages) {
  EXPECT_EQ(responder.read_message(Bytes(noise::kMaxMessageLength + 1)).error(), Error::TooLong);
  // 31 bytes cannot hold the 32-byte ephemeral.
  EXPECT_EQ(responder.read_message(Bytes(31)).error(), Error::Truncated);
  // The first message carries no tag, so the payload may fill all but the ephemeral key.
  EXPECT_EQ(initiator.write_message(Bytes(noise::kMaxMessageLength - 31)).error(), Error::TooLong);
  // 65535 - 32 = 65503 is the largest payload, giving 32 + 65503 = 65535 exactly; 65504 is
  // refused.
  auto longest = initiator.write_message(Bytes(noise::kMaxMessageLength - 32));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), noise::kMaxMessageLength);
}

TEST_F(NoiseHandshake, RefusesALowOrderEphemeral) {
  // The identity point: X25519 with it is all zeros.
  Bytes message(32, 0);
  message[0] = 1;
  // Reading e only hashes the key, so the point passes here; dh refuses it at ee while the
  // responder writes its reply.
  ASSERT_TRUE(responder.read_message(message));
  auto reply = responder.write_message({});
  // The error comes from dh inside write_tokens, so write_message also sets aborted_ on the
  // responder.
  EXPECT_EQ(reply.error(), Error::InvalidKey);
}

TEST_F(NoiseHandshake, TransportCountsOnlyAuthenticMessages) {
  run_handshake();
  auto sender = *initiator.split();
  auto receiver = *responder.split();
  auto sealed = *sender.write_message(Bytes{1, 2, 3});
  // Sealing adds only the 16-byte tag, and no nonce travels with the message; the receiver
  // supplies it from its counter.
  EXPECT_EQ(sealed.size(), 3 + noise::kTagLength);
  auto tampered = sealed;
  tampered.back() ^= 0x80;
  EXPECT_EQ(receiver.read_message(tampered).error(), Error::Decrypt);
  // 15 bytes is shorter than a tag.
  EXPECT_EQ(receiver.read_message(Bytes(15)).error(), Error::Decrypt);
  // Neither failure moved the counter.
  EXPECT_EQ(receiver.receive_nonce(), 0u);
  EXPECT_EQ(*receiver.read_message(sealed), (Bytes{1, 2, 3}));
  EXPECT_EQ(receiver.receive_nonce(), 1u);
  // Replaying an opened message fails: its nonce has passed.
  EXPECT_EQ(receiver.read_message(sealed).error(), Error::Decrypt);

  // 65519 bytes is the largest transport plaintext; one byte more is refused before sealing.
  EXPECT_TRUE(sender.write_message(Bytes(noise::kMaxMessageLength - noise::kTagLength)));
  EXPECT_EQ(sender.write_message(Bytes(noise::kMaxMessageLength - noise::kTagLength + 1)).error(),
            Error::TooLong);
  EXPECT_EQ(receiver.read_message(Bytes(noise::kMaxMessageLength + 1)).error(), Error::TooLong);
}

// A message sealed later may be read first, under its own nonce; no nonce is read twice, and
// the counter moves only with messages that authenticate.
TEST_F(NoiseHandshake, TransportReadsAheadOfTheCounterButNoNonceTwice) {
  run_handshake();
  auto sender = *initiator.split();
  auto receiver = *responder.split();
  const auto first = *sender.write_message(Bytes{1});
  const auto second = *sender.write_message(Bytes{2});
  // Each message opens only under the nonce it was sealed with, and these failures leave both
  // nonces fresh.
  EXPECT_EQ(receiver.read_message_at(0, second).error(), Error::Decrypt);
  EXPECT_EQ(receiver.read_message_at(1, first).error(), Error::Decrypt);
  EXPECT_TRUE(receiver.fresh(0) && receiver.fresh(1));
  EXPECT_EQ(*receiver.read_message_at(1, second), Bytes{2});
  // Reading nonce 1 ahead leaves the counter at 0; reading 0 next slides it past 1 to 2.
  EXPECT_EQ(receiver.receive_nonce(), 0u);
  EXPECT_EQ(receiver.read_message_at(1, second).error(), Error::Replay);
  EXPECT_EQ(*receiver.read_message(first), Bytes{1});
  EXPECT_EQ(receiver.receive_nonce(), 2u);
  EXPECT_EQ(receiver.read_message_at(0, first).error(), Error::Replay);
  // With the counter at 2, kSpan + 3 is kSpan + 1 ahead, which is past the window.
  EXPECT_EQ(receiver.read_message_at(noise::ReplayWindow::kSpan + 3, first).error(), Error::Replay);
}

// A moved-from transport must not go on under the zeros left where its keys were.
TEST_F(NoiseHandshake, MovedFromTransportRefusesToSealOrOpen) {
  run_handshake();
  auto sender = *initiator.split();
  auto receiver = *responder.split();
  noise::TransportState taken = std::move(sender);
  EXPECT_FALSE(sender.write_message(Bytes{1}));  // NOLINT(bugprone-use-after-move)
  const std::array<std::uint8_t, noise::kKeyLength> zeros{};
  noise::CipherState zero_key{noise::CipherState::Key(zeros)};
  EXPECT_FALSE(sender.read_message(*zero_key.encrypt_with_ad({}, Bytes{2})));
  // The state that took over carries on with the same keys and counters.
  EXPECT_EQ(*receiver.read_message(*taken.write_message(Bytes{3})), Bytes{3});
}

TEST(NoiseKeys, StoredPrivateKeyGivesTheSamePair) {
  auto generated = noise::generate_keypair();
  ASSERT_TRUE(generated);
  // The rebuild goes through raw private-key import, so equal public keys and bytes show that the
  // stored key was kept unchanged.
  auto rebuilt = noise::keypair_from_private(generated->private_key.view());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->public_key, generated->public_key);
  EXPECT_TRUE(std::equal(rebuilt->private_key.view().begin(), rebuilt->private_key.view().end(),
                         generated->private_key.view().begin()));
}

TEST(NoiseKeys, MovingASecretWipesTheSource) {
  std::array<std::uint8_t, 4> bytes{9, 9, 9, 9};
  noise::Secret<4> source{std::span<const std::uint8_t, 4>(bytes)};
  noise::Secret<4> target = std::move(source);
  EXPECT_EQ(target.view()[0], 9);
  // The moved-from object is still alive and must hold zeros only.
  EXPECT_EQ(source.view()[0], 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
