/*
 * Tests for async::OneShot, a single-value channel whose make() returns a sender and a receiver.
 * send() reports false once a value has been sent or the receiver is gone. recv() yields the
 * value, or std::nullopt when the sender is dropped without sending or the value was already
 * taken. Values may be move-only and may be sent from a plain thread while the receiver waits in a
 * coroutine. A receive cut short by a timeout or by losing an || race leaves the channel able to
 * deliver to a later recv().
 */
#include <gtest/gtest.h>

#include <async/async.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OneShot, DeliversTheValueAcrossThreads) {
  auto main = []() -> asio::awaitable<void> {
    // std::unique_ptr checks that a move-only value goes through; the sender is moved into the
    // thread, so only that thread holds it.
    auto [tx, rx] = async::OneShot<std::unique_ptr<int>>::make();
    std::jthread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
    });
    auto got = co_await rx.recv();
    EXPECT_TRUE(got.has_value() && *got && **got == 42);
  };
  async::block_on(main(), 2);
}

TEST(OneShot, DroppedSenderGivesNone) {
  auto main = []() -> asio::awaitable<void> {
    auto [tx, rx] = async::OneShot<std::string>::make();
    std::jthread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      // Moving tx into a local that dies at once destroys the sender without sending, which the
      // waiting recv() sees as nullopt.
      auto gone = std::move(tx);
    });
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  };
  async::block_on(main(), 2);
}

TEST(OneShot, SendFailsWithoutReceiver) {
  auto [tx, rx] = async::OneShot<int>::make();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, CarriesExpectedAndAnswersOnce) {
  using Answer = std::expected<int, std::string>;
  auto main = []() -> asio::awaitable<void> {
    auto [tx, rx] = async::OneShot<Answer>::make();
    EXPECT_TRUE(tx.send(std::unexpected(std::string("declined"))));
    EXPECT_FALSE(tx.send(Answer(1)));  // one shot only
    auto got = co_await rx.recv();
    EXPECT_TRUE(got.has_value() && !got->has_value() && got->error() == "declined");
    // Already received: none at once, even though the sender is still alive.
    auto again = co_await async::with_timeout(1s, rx.recv());
    // The outer optional is engaged, so recv() finished within the limit rather than waiting on
    // the live sender; the inner one is empty because the value was already taken.
    EXPECT_TRUE(again.has_value() && !again->has_value());
  };
  async::block_on(main(), 1);
}

TEST(OneShot, TimedOutReceiveStillGetsALaterValue) {
  auto main = []() -> asio::awaitable<void> {
    auto [tx, rx] = async::OneShot<int>::make();
    // The timed-out receive must not consume the channel: the value sent next still reaches the
    // following recv().
    EXPECT_FALSE((co_await async::with_timeout(5ms, rx.recv())).has_value());
    tx.send(7);
    EXPECT_EQ(co_await rx.recv(), 7);
  };
  async::block_on(main(), 2);
}

// The value arrives as the receive is cancelled (it lost a race): it stays for the next recv().
TEST(OneShot, ValueThatMeetsACancelledReceiveIsKept) {
  auto main = []() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    async::Notifier first;
    auto [tx, rx] = async::OneShot<int>::make();
    auto raced = async_test::start(ex, [&]() -> asio::awaitable<void> {
      const auto winner = co_await (first.wait() || rx.recv());
      EXPECT_EQ(winner.index(), 0u);
    });
    co_await async::sleep(5ms);
    first.notify();
    // The value is sent in the same turn as the notify, before the raced task resumes, so it
    // arrives while its recv() is being cancelled.
    tx.send(7);
    co_await raced.recv();
    EXPECT_EQ(co_await rx.recv(), 7);
  };
  async::block_on(main(), 1);
}

}  // namespace
