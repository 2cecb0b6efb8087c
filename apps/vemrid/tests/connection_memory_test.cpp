#include "vemrid/connection_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <async/runtime.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using vemrid::ConnectionMemory;

// The kernel's id of the thread that runs the loop: a hand-back gives the first loop a new one.
pid_t thread_of(const asio::any_io_executor& loop) {
  return asio::post(loop, asio::use_future([] { return ::gettid(); })).get();
}

bool handed_back_within(const asio::any_io_executor& loop, pid_t before,
                        std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (thread_of(loop) == before) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<ConnectionMemory::Share> connections(ConnectionMemory& memory, std::size_t count) {
  std::vector<ConnectionMemory::Share> shares;
  for (std::size_t i = 0; i < count; ++i) shares.push_back(memory.enter());
  return shares;
}

// The burst counts until its last connection has gone, however long that one lasts; then the
// memory goes back once none has come for a while.
TEST(ConnectionMemory, HandsBackOnceTheLastConnectionOfABurstHasGoneQuiet) {
  async::Runtime runtime(2);
  const auto loop = runtime.executor();
  const auto memory = std::make_shared<ConnectionMemory>(loop);
  const pid_t before = thread_of(loop);
  auto burst = connections(*memory, ConnectionMemory::kBurst);
  auto late = connections(*memory, 1);
  burst.clear();
  std::this_thread::sleep_for(2 * ConnectionMemory::kQuiet);
  EXPECT_EQ(thread_of(loop), before) << "a connection of the burst is still served";
  late.clear();
  EXPECT_TRUE(handed_back_within(loop, before, std::chrono::seconds(10)));
}

// Fewer connections at once than a burst leave the workers as they are.
TEST(ConnectionMemory, LeavesLoadsSmallerThanABurstAlone) {
  async::Runtime runtime(2);
  const auto loop = runtime.executor();
  const auto memory = std::make_shared<ConnectionMemory>(loop);
  const pid_t before = thread_of(loop);
  for (int round = 0; round < 3; ++round) connections(*memory, ConnectionMemory::kBurst - 1);
  std::this_thread::sleep_for(3 * ConnectionMemory::kQuiet);
  EXPECT_EQ(thread_of(loop), before);
}

}  // namespace
