/*
 * Checks the task runtime. Abort must end a task parked on a timer, on a mutex or in a timed wait,
 * without letting it run on. Dropping a handle must leave a task running, while AbortOnDrop aborts
 * it. An escaping exception must kill the process, and block_on must destroy parked tasks at
 * shutdown and rethrow main's exception. Each test runs a main coroutine under block_on and starts
 * the task under test through start(); the receiver then yields 0 when the body ran to its end,
 * and none when the task was stopped first.
 */
#include <gtest/gtest.h>

#include <async/async.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_test::start;

TEST(Task, AbortStopsATaskWaitingOnATimer) {
  auto main = []() -> asio::awaitable<void> {
    async::TaskHandle task;
    bool woke = false;
    const auto executor = co_await asio::this_coro::executor;
    auto ended = start(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await async::sleep(1h);
          woke = true;
        },
        &task);
    // The pause lets the task reach its hour-long sleep, so the abort hits a parked wait rather
    // than one not yet begun.
    co_await async::sleep(2ms);
    EXPECT_FALSE(task.finished());
    task.abort();
    EXPECT_EQ(co_await ended.recv(), std::nullopt);  // ended without reaching its end
    EXPECT_FALSE(woke);
    // The receiver can wake before the handle reports finished, so the test yields once more
    // before checking it.
    co_await async::sleep(1ms);
    EXPECT_TRUE(task.finished());
    task.abort();  // harmless once finished
  };
  async::block_on(main(), 4);
}

TEST(Task, AbortStopsATaskWaitingOnAMutexFromAnotherThread) {
  auto main = []() -> asio::awaitable<void> {
    async::Mutex mutex;
    // main holds the lock throughout, so the task's lock() must park until the abort.
    auto held = co_await mutex.lock();
    async::TaskHandle task;
    const auto executor = co_await asio::this_coro::executor;
    auto ended = start(
        executor, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); }, &task);
    co_await async::sleep(2ms);
    // The handle is copied into a thread outside the runtime, and join returns only after abort()
    // has returned there.
    std::jthread([task] { task.abort(); }).join();
    EXPECT_EQ(co_await ended.recv(), std::nullopt);
    // Unlocking only after the abort means a cancelled waiter still left in the queue would take
    // the mutex, and try_lock would then fail.
    held.unlock();
    EXPECT_TRUE(mutex.try_lock().has_value());  // the aborted waiter took nothing
  };
  async::block_on(main(), 4);
}

TEST(Task, AbortIsNotMistakenForATimeOut) {
  auto main = []() -> asio::awaitable<void> {
    bool carried_on = false;
    async::TaskHandle task;
    const auto executor = co_await asio::this_coro::executor;
    auto ended = start(
        executor,
        [&]() -> asio::awaitable<void> {
          async::Notifier never;
          // Had the hour run out, with_timeout would return a value and the body would carry on;
          // an abort must instead end the body here.
          co_await async::with_timeout(1h, never.wait());
          carried_on = true;
        },
        &task);
    co_await async::sleep(2ms);
    task.abort();
    EXPECT_EQ(co_await ended.recv(), std::nullopt);
    EXPECT_FALSE(carried_on);
  };
  async::block_on(main(), 2);
}

TEST(Task, AbortBeforeTheTaskFirstWaitsStopsItThere) {
  auto main = []() -> asio::awaitable<void> {
    bool woke = false;
    async::TaskHandle task;
    const auto executor = co_await asio::this_coro::executor;
    auto ended = start(
        executor,
        [&]() -> asio::awaitable<void> {
          // Long enough that a busy machine cannot end the wait before the abort arrives.
          co_await async::sleep(200ms);
          woke = true;
        },
        &task);
    // No pause comes before the abort, so it can arrive before the task has begun its sleep.
    task.abort();
    EXPECT_EQ(co_await ended.recv(), std::nullopt);
    EXPECT_FALSE(woke);
  };
  async::block_on(main(), 1);
}

TEST(Task, DroppingTheHandleDoesNotAbortButAbortOnDropDoes) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // No handle is kept for this task, and it still runs to its end and sends 0.
    auto finished = start(ex, []() -> asio::awaitable<void> { co_await async::sleep(5ms); });
    EXPECT_EQ(co_await finished.recv(), 0);

    async::TaskHandle handle;
    auto aborted = start(
        ex, []() -> asio::awaitable<void> { co_await async::sleep(1h); }, &handle);
    { async::AbortOnDrop guard(handle); }
    EXPECT_EQ(co_await aborted.recv(), std::nullopt);
  };
  async::block_on(main(), 2);
}

TEST(Task, AnEscapingExceptionTerminatesLoudly) {
  // The threadsafe style re-executes the test binary for the death check, which gtest advises when
  // other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto main = []() -> asio::awaitable<void> {
    auto thrower = []() -> asio::awaitable<void> {
      co_await async::sleep(1ms);
      throw std::runtime_error("boom");
    };
    // Spawned with no receiver and no handle, so the exception can only reach the runtime, which
    // must abort with the message EXPECT_DEATH matches.
    async::spawn(co_await asio::this_coro::executor, thrower());
    // main stays parked for an hour, so only the thrower's exception can end the process.
    co_await async::sleep(1h);
  };
  EXPECT_DEATH(async::block_on(main(), 1), "a detached task ended with an exception: boom");
}

// Tasks still parked when the runtime goes away are destroyed, even those whose frame owns
// the primitive they wait on (the sanitizer build checks that nothing leaks).
TEST(Runtime, DestroysTasksStillWaitingAtShutdown) {
  auto main = []() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto waits_forever = [](std::shared_ptr<async::Notifier> n) -> asio::awaitable<void> {
      co_await n->wait();
    };
    // The task's frame is the notifier's only owner, so destroying the frame must free the
    // primitive it waits on.
    async::spawn(ex, waits_forever(std::make_shared<async::Notifier>()));
    auto mutex = std::make_shared<async::Mutex>();
    // main takes the lock and hands its guard to the task, so the task waits on a lock held by its
    // own frame.
    auto guard = std::make_shared<async::Mutex::Guard>(co_await mutex->lock());
    auto locks_forever = [](std::shared_ptr<async::Mutex> m,
                            std::shared_ptr<async::Mutex::Guard>) -> asio::awaitable<void> {
      auto mine = co_await m->lock();
    };
    async::spawn(ex, locks_forever(mutex, guard));
    co_await async::sleep(2ms);
    // main returns while both tasks are still parked; block_on must still return 3 and destroy
    // them.
    co_return 3;
  };
  EXPECT_EQ(async::block_on(main(), 2), 3);
}

TEST(Runtime, BlockOnRethrowsWhatMainThrows) {
  auto main = []() -> asio::awaitable<int> {
    co_await async::sleep(1ms);
    throw std::logic_error("main failed");
  };
  // The call uses block_on's default arguments, and main's logic_error must come out of block_on
  // unchanged.
  EXPECT_THROW(async::block_on(main()), std::logic_error);
}

}  // namespace
