/*
 * Tests that async::Mutex excludes, grants in arrival order, stays free after abandoned waits, and
 * pairs each grant with one release. Each test runs a coroutine through block_on with a thread
 * count. Helper tasks signal their end through the Ended receivers that start returns.
 */
#include <gtest/gtest.h>

#include <async/async.hpp>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using async_test::start;

TEST(Mutex, ExcludesAcrossManyThreads) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  async::Mutex mutex;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  int counter = 0;  // guarded by mutex only
  auto main = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async_test::Ended> ends;
    for (int t = 0; t < kTasks; ++t) {
      ends.push_back(start(ex, [&]() -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
          auto guard = co_await mutex.lock();
          // Any task already inside when this one enters counts as an overlap.
          if (inside.fetch_add(1) != 0) ++overlaps;
          int seen = counter;
          co_await asio::post(asio::use_awaitable);  // let others run while holding it
          // The value was read before the yield. Without exclusion, increments would be lost, and
          // counter would fall short of 64 * 50 = 3200.
          counter = seen + 1;
          inside.fetch_sub(1);
        }
      }));
    }
    for (auto& end : ends) co_await end.recv();
  };
  async::block_on(main(), 8);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(Mutex, GrantsInArrivalOrder) {
  async::Mutex mutex;
  std::vector<int> order;
  auto main = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await mutex.lock();
    std::vector<async_test::Ended> ends;
    for (int i = 0; i < 5; ++i) {
      ends.push_back(start(ex, [&, i]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
      }));
      co_await async::sleep(1ms);  // one thread: the waiter is queued before the next starts
    }
    // All five tasks are queued by now. The release hands the lock to task 0, whose guard then
    // passes it to task 1, and so on.
    first.unlock();
    for (auto& end : ends) co_await end.recv();
  };
  async::block_on(main(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Mutex, TimedOutLockLeavesTheQueue) {
  auto main = []() -> asio::awaitable<void> {
    async::Mutex mutex;
    auto held = co_await mutex.lock();
    // This wait is cancelled after 10ms, so its waiter must leave the queue rather than stay ahead
    // of later takers.
    auto late = co_await async::with_timeout(10ms, mutex.lock());
    EXPECT_FALSE(late.has_value());
    held.unlock();
    // Nobody is left waiting in front of us, so the lock is free at once.
    EXPECT_TRUE(mutex.try_lock().has_value());
  };
  async::block_on(main(), 2);
}

TEST(Mutex, WaiterBehindACancelledOneGetsTheLock) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::Mutex mutex;
    auto held = co_await mutex.lock();
    bool got = false;
    auto end = start(ex, [&]() -> asio::awaitable<void> {
      co_await async::sleep(5ms);  // queue behind the one that gives up
      auto guard = co_await mutex.lock();
      got = true;
    });
    // This lock queues first and gives up at 20ms. The task queued at 5ms must still be granted
    // once held is released.
    EXPECT_FALSE((co_await async::with_timeout(20ms, mutex.lock())).has_value());
    held.unlock();
    co_await end.recv();
    EXPECT_TRUE(got);
  };
  async::block_on(main(), 1);
}

// A lock granted at the very moment its wait is cancelled must still be given back.
TEST(Mutex, NeverLeaksTheLockWhenGrantAndCancellationRace) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::Mutex mutex;
    for (int i = 0; i < 300; ++i) {
      auto held = co_await mutex.lock();
      auto end = start(ex, [&]() -> asio::awaitable<void> {
        // The limit (0 to 49 microseconds) and the unlock delay (0 to 39) vary by round, so the
        // cancellation lands before, at and after the grant.
        co_await async::with_timeout(std::chrono::microseconds(i % 50), mutex.lock());
      });
      co_await async::sleep(std::chrono::microseconds(i % 40));
      held.unlock();
      co_await end.recv();
      // A grant that reached a cancelled waiter must come back through its dropped guard;
      // otherwise try_lock fails here.
      EXPECT_TRUE(mutex.try_lock().has_value()) << "round " << i;
    }
  };
  async::block_on(main(), 4);
}

TEST(Mutex, MovedGuardUnlocksOnce) {
  auto main = []() -> asio::awaitable<void> {
    async::Mutex mutex;
    {
      auto guard = co_await mutex.lock();
      async::Mutex::Guard moved = std::move(guard);
      EXPECT_FALSE(guard.owns_lock());
      EXPECT_TRUE(moved.owns_lock());
      EXPECT_FALSE(mutex.try_lock().has_value());
      moved = async::Mutex::Guard();  // assignment releases the old lock
      auto again = mutex.try_lock();
      EXPECT_TRUE(again.has_value());
    }
    // The guards have left scope: again's release frees the mutex, and the moved-from guard
    // unlocks nothing.
    EXPECT_TRUE(mutex.try_lock().has_value());
  };
  async::block_on(main(), 1);
}

}  // namespace
