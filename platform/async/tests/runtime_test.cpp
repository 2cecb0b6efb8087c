#include <gtest/gtest.h>

#include <async/async.hpp>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;

// Work that main hands to its own executor never runs at once on the pool, so a time limit's
// cancellation cannot race the coroutine it cancels.
TEST(Runtime, BlockOnRunsMainOnAStrand) {
  auto main = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kJobs = 200;
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> left = kJobs;
    auto [done, finished] = async::OneShot<int>::make();
    for (int i = 0; i < kJobs; ++i) {
      asio::post(ex, [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
        if (--left == 0) done.send(0);
      });
    }
    co_await finished.recv();
    EXPECT_EQ(overlaps, 0);
  };
  async::block_on(main(), 4);
}

}  // namespace
