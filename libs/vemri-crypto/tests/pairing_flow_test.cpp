/*
 * Tests WorkstationPairing, the workstation side of pairing, against the test PhonePeer. The
 * workstation writes a message, the phone answers, and the reply is read until the handshake ends.
 * finish then yields the phone's static key and a six-digit code that must equal the code the
 * phone derives. After finish, successful or not, every further call reports that the pairing is
 * already finished. A garbage or oversized reply fails without ending the pairing.
 */
#include "vemri_crypto/pairing_flow.hpp"

#include <gtest/gtest.h>

#include "support/phone_peer.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using test_support::generated_identity;
using test_support::PhonePeer;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_crypto::pairing_flow::WorkstationPairing;
using vemri_crypto::session::StaticIdentity;

constexpr const char* kAlreadyFinished = "protocol violation: pairing handshake already finished";

// Each test gets a fresh workstation identity, phone peer and started pairing.
class Pairing : public ::testing::Test {
 protected:
  StaticIdentity workstation = generated_identity();
  PhonePeer phone;
  WorkstationPairing pairing = *WorkstationPairing::start(workstation);
};

TEST_F(Pairing, LearnsThePhoneKeyAndTheCodeThePhoneShows) {
  // As the pairing command drives it: write, and read whatever handshake message comes back.
  std::vector<std::size_t> lengths;
  while (!pairing.is_finished()) {
    auto message = pairing.write_message();
    ASSERT_TRUE(message);
    lengths.push_back(message->size());
    Bytes reply = phone.answer(*message);
    // The phone returns an empty reply when it has nothing more to send, which ends the exchange
    // after the workstation's third message.
    if (reply.empty()) break;
    lengths.push_back(reply.size());
    ASSERT_TRUE(pairing.read_message(reply));
  }
  // Workstation 32, phone 96, workstation 64, and nothing after that.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{32, 96, 64}));
  EXPECT_TRUE(pairing.is_finished());
  auto outcome = pairing.finish();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::ranges::equal(outcome->peer_static_key, phone.identity().public_key()));
  std::string phone_code;
  // The phone derives its code from the workstation's public key and the handshake it just ran.
  phone.finish(workstation.public_key(), &phone_code);
  EXPECT_EQ(outcome->code, phone_code);
  ASSERT_EQ(outcome->code.size(), 6u);
  EXPECT_TRUE(std::ranges::all_of(outcome->code, [](char c) { return c >= '0' && c <= '9'; }));
  // A successful finish consumes the handshake, so is_finished turns false and a second finish is
  // refused.
  EXPECT_FALSE(pairing.is_finished());
  expect_error(pairing.finish(), kAlreadyFinished);
}

TEST_F(Pairing, FinishingEarlyEndsThePairingForGood) {
  // A failed finish also drops the handshake: every call after it reports the already-finished
  // error.
  expect_error(pairing.finish(), "protocol violation: noise handshake is not finished");
  EXPECT_FALSE(pairing.is_finished());
  expect_error(pairing.write_message(), kAlreadyFinished);
  expect_error(pairing.read_message(Bytes(96)), kAlreadyFinished);
  expect_error(pairing.finish(), kAlreadyFinished);
}

TEST_F(Pairing, GarbageReplyDoesNotAuthenticate) {
  ASSERT_TRUE(pairing.write_message());
  expect_error(pairing.read_message(Bytes(96, 0x21)),
               "verification failed: noise handshake message did not authenticate");
  // 65536 is refused by the size limit before any authentication attempt.
  expect_error(pairing.read_message(Bytes(65536)),
               "protocol violation: noise message exceeds the limit");
  // The handshake is still held, so the pairing is not finished until finish is called.
  expect_error(pairing.finish(), "protocol violation: noise handshake is not finished");
}

}  // namespace
