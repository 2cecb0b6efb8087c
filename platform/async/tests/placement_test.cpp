#include <gtest/gtest.h>

#include <async/async.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const asio::execution_context* loop_of(const asio::any_io_executor& executor) {
  return &executor.context();
}

// Held placements fill the loops one by one, the caller's own first; given back, the next
// one goes to the caller's loop again.
TEST(Placement, FillsTheLeastBusyLoopsStartingWithTheCallersOwn) {
  async::Runtime runtime(4);
  const auto near = runtime.executor();
  std::vector<async::Placement> held;
  std::set<const asio::execution_context*> loops;
  for (int i = 0; i < 4; ++i) {
    held.push_back(async::place(near));
    loops.insert(loop_of(held.back().executor()));
  }
  EXPECT_EQ(loops.size(), 4u);
  EXPECT_EQ(loop_of(held.front().executor()), loop_of(near));
  // Every loop holds one: a fifth lands on the caller's loop, as would one after all left.
  EXPECT_EQ(loop_of(async::place(near).executor()), loop_of(near));
  const auto* freed = loop_of(held[2].executor());
  held.erase(held.begin() + 2);
  EXPECT_EQ(loop_of(async::place(near).executor()), freed);
  held.clear();
  EXPECT_EQ(loop_of(async::place(near).executor()), loop_of(near));
}

// With a lead of one, the caller's loop is kept while it runs one task more than the others:
// the accept made ready while a client is served stays there, and one client after another is
// served on the caller's loop; only a second client at once goes elsewhere.
TEST(Placement, ALeadKeepsTheCallersLoopWhileItRunsOneTaskMoreThanTheOthers) {
  async::Runtime runtime(3);
  const auto near = runtime.executor();
  for (int client = 0; client < 3; ++client) {
    const auto served = async::place(near, 1);
    EXPECT_EQ(loop_of(served.executor()), loop_of(near));
    const auto next = async::place(near, 1);
    EXPECT_EQ(loop_of(next.executor()), loop_of(near)) << "client " << client;
    EXPECT_NE(loop_of(async::place(near, 1).executor()), loop_of(near));
  }
}

TEST(Placement, OutsideARuntimeStaysWhereItIsAsked) {
  asio::io_context io;
  const asio::any_io_executor near = io.get_executor();
  EXPECT_EQ(loop_of(async::place(near).executor()), &io);
}

// Tasks placed together run at once on different threads: each one waits until all of them
// have started, which one thread alone could never see. They are spawned from outside the
// runtime, since a task spawned from its own loop's thread starts there at once.
constexpr int kTasks = 3;

TEST(Placement, TasksPlacedTogetherRunOnThreadsOfTheirOwn) {
  async::Runtime runtime(kTasks);
  std::atomic<int> started = 0;
  auto task = [](std::atomic<int>& started,
                 async::OneShot<int>::Sender done) -> asio::awaitable<void> {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (started < kTasks && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    done.send(started.load());
    co_return;
  };
  std::vector<async::OneShot<int>::Receiver> ended;
  for (int i = 0; i < kTasks; ++i) {
    auto [done, finished] = async::OneShot<int>::make();
    async::spawn(async::place(runtime.executor()), task(started, std::move(done)));
    ended.push_back(std::move(finished));
  }
  auto seen = [](std::vector<async::OneShot<int>::Receiver> ended) -> asio::awaitable<void> {
    for (auto& finished : ended) EXPECT_EQ(co_await finished.recv(), kTasks);
  };
  runtime.block_on(seen(std::move(ended)));
}

// A task destroyed unfinished while the runtime stops may hold objects of another worker's
// loop: every loop's queue is emptied before any loop goes.
TEST(Runtime, StopsWithTasksHoldingObjectsOfOtherLoops) {
  async::Runtime runtime(3);
  auto [started, has_started] = async::OneShot<int>::make();
  auto wait_forever = [](asio::any_io_executor other,
                         async::OneShot<int>::Sender started) -> asio::awaitable<void> {
    const asio::steady_timer held(other);
    asio::steady_timer own(co_await asio::this_coro::executor, std::chrono::hours(1));
    started.send(0);
    co_await own.async_wait(asio::use_awaitable);
  };
  std::vector<async::Placement> placements;
  for (int i = 0; i < 3; ++i) placements.push_back(async::place(runtime.executor()));
  // The task waits on the last loop and holds a timer of the first.
  auto first = placements.front().executor();
  async::spawn(std::move(placements.back()), wait_forever(std::move(first), std::move(started)));
  auto wait_started = [](async::OneShot<int>::Receiver has_started) -> asio::awaitable<void> {
    co_await has_started.recv();
  };
  runtime.block_on(wait_started(std::move(has_started)));
}

}  // namespace
