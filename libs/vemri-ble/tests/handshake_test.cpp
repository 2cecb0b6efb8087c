/*
 * Tests the client's session handshake against an in-process phone over a fake radio. Each test
 * sets how the phone answers each request, connects pinned to a static key, and checks the
 * outcome's display text, the requests the phone recorded and the captured log. Together they
 * cover the ids and clearness of the handshake messages, stale answers that are skipped, the time
 * limits, refusals, answers of the wrong kind, a wrong or short phone key, and a link that fails.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "support/client_fixture.hpp"

namespace ble_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using vemri_core::Bytes;

// Tests compare display strings only, so connect reduces the connected client to its outcome text;
// the client goes out of scope when the coroutine ends.
class HandshakeTest : public ClientFixture {
 protected:
  // Runs the handshake pinned to the given key; the outcome text, "ok" on success.
  std::string connect(std::span<const std::uint8_t> pinned) {
    // Capturing by reference is enough because run_async returns the coroutine's string, so it has
    // finished by then.
    return test_support::run_async([&]() -> awaitable<std::string> {
      auto client =
          co_await TransportPhoneClient::connect_paired(transport_, workstation_, pinned, fast_);
      co_return outcome(client);
    });
  }
  // Pinning the phone's own static key is the case that should succeed.
  std::string connect() { return connect(phone_.static_key()); }
};

TEST_F(HandshakeTest, EstablishesWithTwoClearRequestsThenSealsFromIdThree) {
  // The two clear handshake requests are still answered by answer_sealed's usual step; only the
  // sealed metadata request reaches this handler.
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    phone.reply(response::metadata(r.request_id, Bytes(3, 7)));
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    auto bundle = co_await client.fetch_metadata();
    EXPECT_EQ(bundle.value_or(Bytes()), Bytes(3, 7));
  });
  // Two handshake messages plus the one metadata request.
  ASSERT_EQ(phone_.requests.size(), 3u);
  // Requests 1 and 2 are the handshake: type 0x0a, sent in clear, with the frame id equal to the
  // request id.
  for (std::uint64_t id : {1u, 2u}) {
    const auto& r = phone_.requests[id - 1];
    EXPECT_EQ(r.type, 0x0a);
    EXPECT_EQ(r.request_id, id);
    EXPECT_EQ(r.frame_id, id);
    EXPECT_FALSE(r.sealed);
  }
  // The first request after the handshake continues the numbering at 3 and is the first one
  // sealed.
  EXPECT_TRUE(phone_.requests[2].sealed);
  EXPECT_EQ(phone_.requests[2].request_id, 3u);
  EXPECT_EQ(phone_.requests[2].frame_id, 3u);
}

TEST_F(HandshakeTest, LogsTheEstablishedSession) {
  EXPECT_EQ(connect(), "ok");
  const auto events = log_.find("encrypted session established", logging::Level::Info);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vemri_ble::client");
  // The event carries no fields, so no key material or request data is logged with it.
  EXPECT_TRUE(events[0].fields.empty());
}

// Late answers of an earlier session on the same phone come first; the handshake waits on
// for the answers that carry its own request ids.
TEST_F(HandshakeTest, SkipsAnswersThatCarryAnotherRequestId) {
  // Each stale answer carries the request id plus 6; request 1 first receives an answer for id 7,
  // and request 2 one for id 8.
  const struct {
    const char* name;
    std::function<Bytes(std::uint64_t id)> stale;
  } cases[] = {
      {"handshake reply",
       [](std::uint64_t id) { return response::session_handshake(id + 6, Bytes(48, 1)); }},
      {"refusal",
       [](std::uint64_t id) { return response::refusal(id + 6, "unknown workstation"); }},
      {"signature", [](std::uint64_t id) { return response::signature(id + 6, Bytes{1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport and phone for each case, so no responder state is carried from one case
    // into the next.
    auto transport = std::make_shared<FakeTransport>();
    FakePhone phone(*transport);
    // The stale reply is queued before the real answer, so the client reads it first and must skip
    // it.
    phone.script = [&c](FakePhone& p, const SeenRequest& r) {
      p.reply(c.stale(r.request_id));
      p.answer_handshake(r);
    };
    const auto result = test_support::run_async([&]() -> awaitable<std::string> {
      co_return outcome(co_await TransportPhoneClient::connect_paired(transport, workstation_,
                                                                      phone.static_key(), fast_));
    });
    EXPECT_EQ(result, "ok");
  }
}

TEST_F(HandshakeTest, OnlyAnswersWithAnotherRequestIdTimeOut) {
  // Request 1 is answered with id 7, so nothing ever answers id 1 and the wait runs out.
  phone_.script = [](FakePhone& phone, const SeenRequest& r) { phone.answer_handshake(r, 7); };
  EXPECT_EQ(connect(), "timed out: phone did not answer the handshake");
}

// Each frame restarts the wait for the next one; the handshake as a whole still ends.
TEST_F(HandshakeTest, APeripheralThatKeepsSendingFramesThatAnswerNothingIsGivenUp) {
  // The whole handshake gets 1 s, while fast_ allows 300 ms between frames.
  fast_.handshake = 1s;
  phone_.script = [](FakePhone&, const SeenRequest&) {};
  const auto start = std::chrono::steady_clock::now();
  const auto result = test_support::run_async([&]() -> awaitable<std::string> {
    auto chatter = [&]() -> awaitable<void> {
      // Ids from 100 upward never match handshake request ids 1 or 2, and with a frame every 100
      // ms the per-frame wait of 300 ms never expires.
      for (std::uint64_t n = 100;; ++n) {
        phone_.reply(response::session_handshake(n, Bytes(48, 1)));
        co_await async::sleep(fast_.handshake_frame / 3);
      }
    };
    auto connect = [&]() -> awaitable<std::string> {
      co_return outcome(co_await TransportPhoneClient::connect_paired(transport_, workstation_,
                                                                      phone_.static_key(), fast_));
    };
    // The `||` operator finishes with whichever coroutine completes first and cancels the other;
    // chatter never ends, so index 0 holds connect's text.
    auto first = co_await (connect() || chatter());
    co_return std::get<0>(first);
  });
  EXPECT_EQ(result, "timed out: phone did not answer the handshake");
  // Ending well before 3 s shows that the 1 s limit for the whole handshake applies even while
  // frames keep arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * fast_.handshake);
}

TEST_F(HandshakeTest, IgnoresFramesWithUnknownFlagBits) {
  phone_.script = [](FakePhone& phone, const SeenRequest& r) {
    // This extra frame comes before the real answer; the connection must still succeed and nothing
    // must be logged for it.
    phone.transport().deliver(Bytes{0x84, 0, 1, 0, 0, 0, 1, 0});
    phone.answer_handshake(r);
  };
  EXPECT_EQ(connect(), "ok");
  EXPECT_EQ(log_.events().size(), 1u);  // only the established session
}

TEST_F(HandshakeTest, PhoneSilentAfterTheThirdMessageTimesOut) {
  phone_.script = [](FakePhone& phone, const SeenRequest& r) {
    // Only the first message is answered, so the third message, request 2, waits in vain.
    if (r.request_id == 1) phone.answer_handshake(r);
  };
  EXPECT_EQ(connect(), "timed out: phone did not answer the handshake");
  // After the unanswered third message the client sends nothing further.
  EXPECT_EQ(phone_.requests.size(), 2u);
}

TEST_F(HandshakeTest, RefusalOfEitherMessageIsAPolicyFailure) {
  // The refusal comes either for the first message or for the third.
  for (std::uint64_t refused : {1u, 2u}) {
    SCOPED_TRACE(refused);
    auto transport = std::make_shared<FakeTransport>();
    FakePhone phone(*transport);
    phone.script = [refused](FakePhone& p, const SeenRequest& r) {
      if (r.request_id == refused) {
        p.reply(response::refusal(r.request_id, "unknown workstation"));
      } else {
        p.answer_handshake(r);
      }
    };
    // log_ belongs to the fixture and outlives the loop, so it is cleared to count only this
    // case's events.
    log_.clear();
    const auto result = test_support::run_async([&]() -> awaitable<std::string> {
      co_return outcome(co_await TransportPhoneClient::connect_paired(transport, workstation_,
                                                                      phone.static_key(), fast_));
    });
    EXPECT_EQ(result, "refused by policy: phone refused the session");
    const auto events = log_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    EXPECT_EQ(events[0].message, "phone refused the session handshake");
    EXPECT_EQ(*events[0].field("reason"), "unknown workstation");
  }
}

TEST_F(HandshakeTest, AnswerOfAnotherKindIsAProtocolViolation) {
  phone_.script = [](FakePhone& phone, const SeenRequest& r) {
    // Any type other than a handshake reply counts as a violation, even when the request id
    // matches.
    phone.reply(response::signature(r.request_id, Bytes{1}));
  };
  EXPECT_EQ(connect(), "protocol violation: unexpected response to a session handshake");
}

// The phone's reply shows its static key; the third message would show ours.
TEST_F(HandshakeTest, AnotherPhoneKeyIsRejectedBeforeTheThirdMessage) {
  // A freshly generated identity has a different key from the phone's.
  const auto other = generated_identity();
  EXPECT_EQ(connect(other.public_key()),
            "verification failed: peer static key does not match the expected identity");
  EXPECT_EQ(phone_.requests.size(), 1u);
}

TEST_F(HandshakeTest, FailuresOfTheLinkAndTheRadioAreReturned) {
  // One byte short of the required 32; it is rejected before any request is written.
  const Bytes short_key(31, 1);
  EXPECT_EQ(connect(short_key), "malformed message: expected peer key must be 32 bytes");
  EXPECT_TRUE(phone_.requests.empty());

  // Every send now fails with phone_unavailable.
  transport_->fail_writes = true;
  EXPECT_EQ(connect(), "phone unavailable");

  transport_->fail_writes = false;
  // Closing the inbox makes recv fail once it is drained; with a silent script, nothing but the
  // closed stream can end the wait.
  transport_->end_stream();
  phone_.script = [](FakePhone&, const SeenRequest&) {};
  EXPECT_EQ(connect(), "phone unavailable");
}

}  // namespace
}  // namespace ble_test
