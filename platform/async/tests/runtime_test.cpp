#include <gtest/gtest.h>
#include <sched.h>

#include <async/async.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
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

// Pins the calling thread, and so every thread it starts, to the first processor it may run
// on, as `taskset -c` does for a whole process; the old set comes back at the end of the scope.
class OneProcessor {
 public:
  OneProcessor() {
    EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_;
};

std::ptrdiff_t threads_of_this_process() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

TEST(Runtime, StartsOneWorkerPerProcessorThisProcessMayRunOn) {
  const OneProcessor pinned;
  EXPECT_EQ(async::available_processors(), 1u);
  const auto before = threads_of_this_process();
  const async::Runtime runtime;
  EXPECT_EQ(threads_of_this_process(), before + 1);
}

}  // namespace
