/*
 * Tests for async::RwLock, whose read() and write() are awaited for guards that release the lock
 * on unlock() or when destroyed. Readers share the lock and a writer excludes everyone. Waiters
 * are served in arrival order, so a reader arriving behind a waiting writer waits too, and a
 * cancelled writer drops out of that queue. Attempts that must block are probed with short
 * with_timeout calls. The ordering tests run under block_on(..., 1), with sleeps that let started
 * tasks reach their lock call.
 */
#include <gtest/gtest.h>

#include <async/async.hpp>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async_test::start;

TEST(RwLock, ReadersShareAndWritersExclude) {
  auto main = []() -> asio::awaitable<void> {
    async::RwLock lock;
    auto first = co_await lock.read();
    auto second = co_await async::with_timeout(50ms, lock.read());
    EXPECT_TRUE(second.has_value());
    EXPECT_FALSE((co_await async::with_timeout(10ms, lock.write())).has_value());
    first.unlock();
    // Resetting the optional destroys the second read guard, so both reads are released before the
    // writer asks.
    second.reset();
    auto writer = co_await async::with_timeout(50ms, lock.write());
    EXPECT_TRUE(writer.has_value());
    // While the writer's guard is held, both a read and another write time out.
    EXPECT_FALSE((co_await async::with_timeout(10ms, lock.read())).has_value());
    EXPECT_FALSE((co_await async::with_timeout(10ms, lock.write())).has_value());
  };
  async::block_on(main(), 2);
}

// FIFO: a reader arriving while a writer waits queues behind the writer.
TEST(RwLock, ReaderQueuesBehindWaitingWriter) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::RwLock lock;
    std::vector<std::string> order;
    auto reading = co_await lock.read();
    auto writer = start(ex, [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.write();
      order.push_back("writer");
    });
    co_await async::sleep(2ms);
    auto reader = start(ex, [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      order.push_back("reader");
    });
    co_await async::sleep(2ms);
    // Neither task has the lock yet: the writer waits on the held read, and the reader waits
    // behind the writer.
    EXPECT_TRUE(order.empty());
    reading.unlock();
    co_await writer.recv();
    co_await reader.recv();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  };
  async::block_on(main(), 1);
}

// A writer that gives up must not keep out the readers queued behind it.
TEST(RwLock, CancelledWriterLetsQueuedReadersIn) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::RwLock lock;
    auto reading = co_await lock.read();
    async::TaskHandle writer;
    auto writer_ended = start(
        ex, [&]() -> asio::awaitable<void> { auto guard = co_await lock.write(); }, &writer);
    co_await async::sleep(2ms);
    bool read = false;
    auto reader = start(ex, [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.read();
      read = true;
    });
    co_await async::sleep(2ms);
    EXPECT_FALSE(read);
    // The first read is still held here; the reader gets in only because aborting the writer
    // removes it from the queue ahead of the reader.
    writer.abort();
    co_await writer_ended.recv();
    co_await reader.recv();
    EXPECT_TRUE(read);
  };
  async::block_on(main(), 1);
}

}  // namespace
