// The owner check is tested as it works where it is switched on, whatever this build does.
#ifndef VEMRI_OWNER_CHECKS
#define VEMRI_OWNER_CHECKS
#endif

#include <gtest/gtest.h>

#include <async/async.hpp>
#include <async/owner.hpp>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A runtime of two loops: callers run on the first, the owner is the second.
struct TwoLoops {
  async::Runtime runtime{2};
  std::vector<async::Placement> held = [this] {
    std::vector<async::Placement> both;
    for (int i = 0; i < 2; ++i) both.push_back(async::place(runtime.executor()));
    return both;
  }();
  asio::any_io_executor callers = held[0].executor();
  asio::any_io_executor owner = async::owner_of(held[1].executor());
};

std::thread::id thread_of(const asio::any_io_executor& loop) {
  return asio::post(loop, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

asio::awaitable<void> nothing() { co_return; }

// One caller whose operation on the owner aborts it just before the operation ends.
struct AbortedAsItEnds {
  async::TaskHandle caller;
  std::atomic<bool> ended = false;
};

asio::awaitable<void> aborts_its_caller_and_ends(asio::any_io_executor owner,
                                                 async::OneShot<int>::Receiver go,
                                                 AbortedAsItEnds& round) {
  co_await go.recv();
  round.caller.abort();
  // The owner is still busy with other work when the abort is handed over to it: the abort
  // reaches it only after the operation has ended and the caller has gone on.
  asio::post(owner, [] { std::this_thread::sleep_for(1ms); });
  round.ended = true;
}

asio::awaitable<void> calls(asio::any_io_executor owner, asio::awaitable<void> operation) {
  co_await async::on_owner(owner, std::move(operation));
}

// An abort that reaches the owner after the operation ended must find nothing left to cancel
// there: neither the caller's state, gone by then, nor the operation of the caller after it.
TEST(OnOwner, ACallerAbortedAsItsOperationEndsEndsCleanly) {
  TwoLoops loops;
  auto main = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      AbortedAsItEnds round;
      auto [go, told] = async::OneShot<int>::make();
      round.caller = async::spawn(
          loops.callers,
          calls(loops.owner, aborts_its_caller_and_ends(loops.owner, std::move(told), round)));
      go.send(0);
      while (!round.caller.finished()) co_await async::sleep(50us);
      // The abort came after the operation had ended, so it never reached the operation.
      EXPECT_TRUE(round.ended) << "round " << i;
    }
    // Whatever is still on its way to the owner arrives there before the runtime stops.
    co_await async::on_owner(loops.owner, nothing());
  };
  loops.runtime.block_on(main());
}

asio::awaitable<std::unique_ptr<int>> made_on(std::thread::id* where) {
  *where = std::this_thread::get_id();
  co_return std::make_unique<int>(7);
}

asio::awaitable<int> fails_on(std::thread::id* where) {
  *where = std::this_thread::get_id();
  throw std::runtime_error("broken");
  co_return 0;
}

// The operation's value (one with no empty state) or its exception reaches the caller, on the
// caller's loop; here a caller that cannot be cancelled at all.
TEST(OnOwner, HandsTheOperationsOutcomeBackToTheCallerOnItsLoop) {
  TwoLoops loops;
  const auto owners_thread = thread_of(loops.owner);
  const auto callers_thread = thread_of(loops.callers);
  std::thread::id made_where;
  std::thread::id failed_where;
  auto main = [&]() -> asio::awaitable<void> {
    const auto made = co_await async::on_owner(loops.owner, made_on(&made_where));
    EXPECT_EQ(std::this_thread::get_id(), callers_thread);
    EXPECT_EQ(made ? *made : 0, 7);
    EXPECT_THROW(co_await async::on_owner(loops.owner, fails_on(&failed_where)),
                 std::runtime_error);
    EXPECT_EQ(std::this_thread::get_id(), callers_thread);
  };
  loops.runtime.block_on(main());
  EXPECT_EQ(made_where, owners_thread);
  EXPECT_EQ(failed_where, owners_thread);
}

// What the operation on the owner saw.
struct Seen {
  std::atomic<bool> started = false;
  std::atomic<bool> aborted = false;
  std::thread::id where;
};

asio::awaitable<void> waits_until_cancelled(Seen& seen) {
  seen.where = std::this_thread::get_id();
  seen.started = true;
  try {
    co_await async::sleep(10s);
  } catch (const boost::system::system_error& e) {
    seen.aborted = e.code() == asio::error::operation_aborted;
    throw;
  }
}

asio::awaitable<void> by_its_time_limit(asio::any_io_executor, asio::awaitable<void> call, Seen&) {
  EXPECT_FALSE(co_await async::with_timeout(20ms, std::move(call)));
}

asio::awaitable<void> by_aborting_its_task(asio::any_io_executor callers,
                                           asio::awaitable<void> call, Seen& seen) {
  const auto task = async::spawn(callers, std::move(call));
  while (!seen.started) co_await async::sleep(1ms);
  task.abort();
  while (!task.finished()) co_await async::sleep(1ms);
}

// A caller cancelled while its operation runs on the owner, by its time limit or by its task
// being aborted, cancels the operation there, and goes on on its own loop.
TEST(OnOwner, CancellingTheCallerCancelsTheOperationOnTheOwner) {
  using Cancel = asio::awaitable<void> (*)(asio::any_io_executor, asio::awaitable<void>, Seen&);
  struct Case {
    const char* name;
    Cancel cancel;
  };
  const Case cases[] = {{"its time limit", by_its_time_limit},
                        {"its task aborted", by_aborting_its_task}};
  for (const auto& c : cases) {
    TwoLoops loops;
    const auto owners_thread = thread_of(loops.owner);
    const auto callers_thread = thread_of(loops.callers);
    Seen seen;
    auto main = [&]() -> asio::awaitable<void> {
      co_await c.cancel(loops.callers, calls(loops.owner, waits_until_cancelled(seen)), seen);
      EXPECT_EQ(std::this_thread::get_id(), callers_thread) << c.name;
    };
    const auto started = std::chrono::steady_clock::now();
    loops.runtime.block_on(main());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_TRUE(seen.aborted) << c.name;
    EXPECT_EQ(seen.where, owners_thread) << c.name;
  }
}

asio::awaitable<bool> runs_on(asio::any_io_executor owner) { co_return async::runs_on(owner); }

// The check tells a caller that runs on the owner from one that does not, for an owner that is
// a runtime's loop and for one that is a strand (owner_of outside a runtime).
TEST(OwnerCheck, TellsACallerOnTheOwnerFromOneOffIt) {
  TwoLoops loops;
  auto main = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await async::on_owner(loops.owner, runs_on(loops.owner)));
    EXPECT_FALSE(async::runs_on(loops.owner));
    EXPECT_TRUE(async::runs_on(loops.callers));
  };
  loops.runtime.block_on(main());

  asio::io_context bare;
  const auto strand = async::owner_of(bare.get_executor());
  std::optional<bool> inside;
  std::optional<bool> beside;
  asio::post(strand, [&] { inside = async::runs_on(strand); });
  asio::post(bare, [&] { beside = async::runs_on(strand); });
  bare.run();
  EXPECT_EQ(inside, true);
  EXPECT_EQ(beside, false);
  EXPECT_FALSE(async::runs_on(strand));
}

// Off the owner the check stops the process and says where; on it, it lets the caller go on.
TEST(OwnerCheckDeathTest, StopsTheProcessOffTheOwner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context loop;
  const auto owner = loop.get_executor();
  EXPECT_DEATH(ASYNC_EXPECT_OWNER(owner), "owner_test.cpp:[0-9]+: state with one owner used off");
  bool went_on = false;
  asio::post(loop, [&] {
    ASYNC_EXPECT_OWNER(owner);
    went_on = true;
  });
  loop.run();
  EXPECT_TRUE(went_on);
}

}  // namespace
