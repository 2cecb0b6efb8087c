#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <async/async.hpp>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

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

// The kernel's id of the thread that runs the loop (a std::thread::id may come back for a new
// thread).
pid_t thread_of(const asio::any_io_executor& loop) {
  return asio::post(loop, asio::use_future([] { return ::gettid(); })).get();
}

// Placements on the loops, one on each, the caller's own first.
std::vector<async::Placement> one_on_each(const asio::any_io_executor& near, int loops) {
  std::vector<async::Placement> held;
  for (int i = 0; i < loops; ++i) held.push_back(async::place(near));
  return held;
}

// Every loop goes on on a new thread; a task that was waiting goes on where it was and is
// resumed on its loop's new thread.
TEST(RenewWorkers, GivesEveryLoopANewThreadAndLeavesItsTasksWhereTheyAre) {
  async::Runtime runtime(3);
  const auto near = runtime.executor();
  auto held = one_on_each(near, 3);
  std::vector<pid_t> before;
  for (const auto& where : held) before.push_back(thread_of(where.executor()));
  auto [go, told] = async::OneShot<int>::make();
  auto [done, finished] = async::OneShot<pid_t>::make();
  auto waits = [](async::OneShot<int>::Receiver told,
                  async::OneShot<pid_t>::Sender done) -> asio::awaitable<void> {
    co_await told.recv();
    done.send(::gettid());
  };
  const auto busy = held[1].executor();
  async::spawn(std::move(held[1]), waits(std::move(told), std::move(done)));

  runtime.block_on(async::renew_workers());

  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_NE(thread_of(i == 1 ? busy : held[i].executor()), before[i]) << "loop " << i;
  }
  go.send(0);
  auto ended = [](async::OneShot<pid_t>::Receiver finished) -> asio::awaitable<pid_t> {
    co_return (co_await finished.recv()).value_or(0);
  };
  EXPECT_EQ(runtime.block_on(ended(std::move(finished))), thread_of(busy));
}

// Every loop brings up its reactor at once: with no descriptor left, every loop still makes a
// socket, so that a burst of clients that has used the descriptors up is still accepted.
TEST(Runtime, LoopsMakeSocketsWithoutNewDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  async::Runtime runtime(3);
  const auto loops = one_on_each(runtime.executor(), 3);

  ::rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ::rlimit none = own;
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::size_t ready = 0;
  for (const auto& where : loops) {
    try {
      const asio::local::stream_protocol::socket socket(where.executor());
      ++ready;
    } catch (const boost::system::system_error&) {
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(ready, loops.size());
}

// What a worker's thread kept of the memory it freed (the C library's cache of freed blocks
// for that thread) goes back to the heap when the thread is renewed.
TEST(RenewWorkers, GivesBackTheMemoryAThreadKeptFromWhatItFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator keeps no such cache";
#endif
  async::Runtime runtime(2);
  const auto other = one_on_each(runtime.executor(), 2)[1].executor();
  // Seven blocks of each size the cache holds (up to about a kilobyte): about 240 KB.
  asio::post(other, asio::use_future([] {
               std::vector<void*> blocks;
               for (std::size_t size = 16; size <= 1024; size += 16) {
                 for (int i = 0; i < 7; ++i) blocks.push_back(std::malloc(size));
               }
               for (void* block : blocks) std::free(block);
             }))
      .get();
  const auto in_use = ::mallinfo2().uordblks;

  runtime.block_on(async::renew_workers());

  EXPECT_LT(::mallinfo2().uordblks + 100'000, in_use);
}

asio::awaitable<void> keeps_the_thread_for_blocking_calls_busy() {
  co_await async::blocking([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  });
}

// Queued on the thread for blocking calls behind the renewal, it runs there once the renewal
// has ended, before the renewal's caller has been told: it aborts that caller, and first queues
// another call that keeps the thread busy, so that the abort gets there only after the caller
// has gone on.
asio::awaitable<void> aborts_as_the_renewal_ends(asio::any_io_executor here,
                                                 const async::TaskHandle& renewing,
                                                 async::TaskHandle& busy) {
  auto abort = [&] {
    busy = async::spawn(here, keeps_the_thread_for_blocking_calls_busy());
    renewing.abort();
    return 0;
  };
  co_await async::blocking(std::move(abort));
}

// A caller aborted as the renewal ends goes on; the abort must not reach the thread for
// blocking calls after the renewal's state has gone.
TEST(RenewWorkers, ACallerAbortedAsTheRenewalEndsEndsCleanly) {
  auto main = []() -> asio::awaitable<void> {
    const auto here = co_await asio::this_coro::executor;
    for (int round = 0; round < 100; ++round) {
      const auto renewing = async::spawn(here, async::renew_workers());
      async::TaskHandle busy;
      const auto aborting = async::spawn(here, aborts_as_the_renewal_ends(here, renewing, busy));
      // busy is set before the aborting task ends.
      while (!aborting.finished() || !renewing.finished() || !busy.finished()) {
        co_await async::sleep(std::chrono::microseconds(50));
      }
    }
  };
  async::block_on(main(), 2);
}

}  // namespace
