#include <gtest/gtest.h>

#include <async/async.hpp>
#include <atomic>
#include <chrono>
#include <future>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// While a blocking call waits, the loop of its caller goes on: here it is the loop's own next
// task that lets the call return. Run in place, the call would wait out its time limit.
TEST(Blocking, TheCallersLoopGoesOnWhileTheCallWaits) {
  auto main = []() -> asio::awaitable<void> {
    std::promise<int> answer;
    auto waiting = answer.get_future();
    auto [done, finished] = async::OneShot<int>::make();
    auto call = [](std::future<int>& waiting,
                   async::OneShot<int>::Sender done) -> asio::awaitable<void> {
      const int got = co_await async::blocking([&waiting] {
        return waiting.wait_for(10s) == std::future_status::ready ? waiting.get() : -1;
      });
      done.send(got);
    };
    async::spawn(co_await asio::this_coro::executor, call(waiting, std::move(done)));
    co_await async::sleep(10ms);
    answer.set_value(7);
    EXPECT_EQ(co_await finished.recv(), 7);
  };
  async::block_on(main(), 1);
}

// A caller aborted while its call runs waits for the call and then ends; the abort must not
// reach the thread for blocking calls after the call's state has gone. Many rounds, since the
// abort and the call's end cross between threads.
TEST(Blocking, ACallerAbortedWhileTheCallRunsEndsCleanly) {
  auto main = []() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < 300; ++round) {
      std::atomic<bool> started{false};
      std::promise<void> release;
      auto released = release.get_future();
      auto caller = [](std::atomic<bool>& started,
                       std::future<void>& released) -> asio::awaitable<void> {
        co_await async::blocking([&] {
          started = true;
          released.wait();
          return 0;
        });
      };
      const auto task = async::spawn(executor, caller(started, released));
      while (!started) co_await async::sleep(50us);
      task.abort();
      release.set_value();
      while (!task.finished()) co_await async::sleep(50us);
    }
  };
  async::block_on(main(), 2);
}

TEST(Blocking, OutsideARuntimeTheCallRunsInPlace) {
  asio::io_context io;
  auto result = asio::co_spawn(io, async::blocking([] { return 5; }), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 5);
}

}  // namespace
