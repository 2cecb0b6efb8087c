/*
 * Tests for async::Notifier, where notify() leaves at most one stored permit and a wait() takes
 * either that permit or one handed to it while it is suspended. Each test runs a coroutine under
 * async::block_on and uses async::with_timeout to tell a wait that finished (true) from one that
 * timed out (false). The cases cover permits stored before any wait, notify() from a plain
 * std::jthread, waits cancelled by a timeout or by losing an || race, and several waiters on one
 * notifier.
 */
#include <gtest/gtest.h>

#include <async/async.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Notifier, StoresOnePermitAtMost) {
  auto main = []() -> asio::awaitable<void> {
    async::Notifier notifier;
    notifier.notify();
    notifier.notify();
    // Two notify() calls with no waiter still leave a single permit: this wait takes it, so the
    // next wait finds none and times out after 10ms.
    EXPECT_TRUE(co_await async::with_timeout(1s, notifier.wait()));
    EXPECT_FALSE(co_await async::with_timeout(10ms, notifier.wait()));
  };
  async::block_on(main(), 2);
}

TEST(Notifier, WakesAWaiterFromAForeignThread) {
  auto main = []() -> asio::awaitable<void> {
    async::Notifier notifier;
    // The jthread joins when main's frame ends, after the wait has returned; the 10s limit only
    // bounds a hang.
    std::jthread other([&] {
      std::this_thread::sleep_for(5ms);
      notifier.notify();
    });
    EXPECT_TRUE(co_await async::with_timeout(10s, notifier.wait()));
  };
  async::block_on(main(), 2);
}

TEST(Notifier, CancelledWaitKeepsALaterPermit) {
  auto main = []() -> asio::awaitable<void> {
    async::Notifier notifier;
    // The timed-out wait must leave nothing behind that would swallow the permit given next.
    EXPECT_FALSE(co_await async::with_timeout(5ms, notifier.wait()));
    notifier.notify();
    EXPECT_TRUE(co_await async::with_timeout(1s, notifier.wait()));
  };
  async::block_on(main(), 2);
}

// Both waits are woken before either resumes; the first to finish cancels the other, whose
// permit must then stay for the next wait instead of vanishing with the losing side.
TEST(Notifier, PermitThatMeetsACancelledWaitIsKept) {
  auto main = []() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    async::Notifier first;
    async::Notifier second;
    auto raced = async_test::start(ex, [&]() -> asio::awaitable<void> {
      const auto winner = co_await (first.wait() || second.wait());
      EXPECT_EQ(winner.index(), 0u);
    });
    // The sleep lets the raced task suspend in both waits before either notifier fires.
    co_await async::sleep(5ms);
    first.notify();
    second.notify();
    co_await raced.recv();
    EXPECT_TRUE(co_await async::with_timeout(1s, second.wait()));
  };
  async::block_on(main(), 1);
}

TEST(Notifier, WakesOneWaiterPerNotify) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::Notifier notifier;
    std::atomic<int> woken = 0;
    std::vector<async_test::Ended> ends;
    for (int i = 0; i < 3; ++i) {
      ends.push_back(async_test::start(ex, [&]() -> asio::awaitable<void> {
        co_await notifier.wait();
        ++woken;
      }));
    }
    co_await async::sleep(5ms);
    notifier.notify();
    notifier.notify();
    co_await async::sleep(20ms);
    // Two notifies wake exactly two of the three waiters, not all of them; the third notify then
    // releases the last one.
    EXPECT_EQ(woken, 2);
    notifier.notify();
    for (auto& end : ends) co_await end.recv();
    EXPECT_EQ(woken, 3);
  };
  async::block_on(main(), 4);
}

}  // namespace
