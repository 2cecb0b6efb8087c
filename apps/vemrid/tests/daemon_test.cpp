/*
 * Tests vemrid's agent and control serving loops against scripted endpoints that satisfy the
 * AgentEndpoint concept, and tests InFlight's wait for a stop. ScriptedEndpoint hands out socket
 * pairs made by connected_pair and then fails, so each serve call ends on its accept error.
 * WaitingEndpoint instead blocks in accept and reports through a OneShot which loop it was
 * offered. The tests capture log entries with logging::Capture and check them by message, level
 * and fields.
 */
#include "vemrid/daemon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "async/oneshot.hpp"
#include "async/placement.hpp"
#include "async/race.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "log/log.hpp"
#include "test_support/run_async.hpp"
#include "vemri_ipc/stream.hpp"
#include "vemrid/control.hpp"
#include "vemrid/in_flight.hpp"
#include "vemrid/unconnected_phone.hpp"

namespace {

namespace asio = boost::asio;
using vemri_agent::endpoint::Accepted;
using vemri_agent::endpoint::BoxedStream;
using vemri_core::Error;
using vemri_core::Result;

// Hands out the connections it was given, then fails; records when it is dropped.
class ScriptedEndpoint {
 public:
  // The destructor writes the shared flag, so a test can see whether the serve call destroyed the
  // endpoint before it returned; passing nullptr records nothing.
  ScriptedEndpoint(std::deque<BoxedStream> connections, std::shared_ptr<bool> dropped)
      : connections_(std::move(connections)), dropped_(std::move(dropped)) {}
  // The defaulted move empties the source's shared_ptr, so a moved-from endpoint sets no flag and
  // only the last owner reports the drop.
  ScriptedEndpoint(ScriptedEndpoint&& other) noexcept = default;
  ~ScriptedEndpoint() {
    if (dropped_) *dropped_ = true;
  }

  // Calls take the connections front first; once the deque is empty, every later call fails with a
  // protocol error, which is how each test ends its serve loop. The executor argument is ignored.
  asio::awaitable<Result<Accepted>> accept(asio::any_io_executor) {
    if (connections_.empty()) co_return vemri_core::fail(Error::protocol("listener failed"));
    auto stream = std::move(connections_.front());
    connections_.pop_front();
    // The peer text is fixed, so the tests can match it in the logged "peer" field.
    co_return Accepted{std::move(stream), "uid=1000 pid=42"};
  }
  // control::serve puts this address in its "control channel listening" log entry, which the
  // control test checks.
  std::string advertised_address() const { return "/run/test/control.sock"; }

 private:
  std::deque<BoxedStream> connections_;
  std::shared_ptr<bool> dropped_;
};

static_assert(vemri_agent::endpoint::AgentEndpoint<ScriptedEndpoint>);

// Waits for a connection that never comes, until it is cancelled; tells which loop its first
// accept was to put the connection on.
class WaitingEndpoint {
 public:
  explicit WaitingEndpoint(async::OneShot<const asio::execution_context*>::Sender asked)
      : asked_(std::move(asked)) {}

  // The offered loop's context is sent before blocking, so the test learns the placement while
  // accept is still pending.
  asio::awaitable<Result<Accepted>> accept(asio::any_io_executor loop) {
    asked_.send(&loop.context());
    // The hour-long timer keeps accept pending for the whole test; it ends early only through
    // cancellation, as when first_of finishes its other branch.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple turns cancellation into an error code instead of an exception, so the coroutine
    // still reaches its co_return.
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return vemri_core::fail(Error::protocol("listener closed"));
  }
  std::string advertised_address() const { return "/run/test/agent.sock"; }

 private:
  async::OneShot<const asio::execution_context*>::Sender asked_;
};

static_assert(vemri_agent::endpoint::AgentEndpoint<WaitingEndpoint>);

// A connected pair: the server's end boxed for the endpoint, the client's end for the test.
std::pair<BoxedStream, asio::local::stream_protocol::socket> connected_pair(
    asio::any_io_executor executor) {
  // The server end is built as a unique_ptr so it can convert into a BoxedStream; the client end
  // stays a plain socket that the test reads and writes.
  auto server = std::make_unique<asio::local::stream_protocol::socket>(executor);
  asio::local::stream_protocol::socket client(executor);
  // connect_pair joins the two sockets directly, with no listening path on disk.
  asio::local::connect_pair(client, *server);
  return {std::move(server), std::move(client)};
}

TEST(ServeAgent, EndsWithTheAcceptErrorAfterDroppingTheEndpoint) {
  logging::Capture log;
  auto dropped = std::make_shared<bool>(false);
  const auto [error, dropped_before_return] =
      test_support::run_async([&]() -> asio::awaitable<std::pair<std::string, bool>> {
        auto e = co_await vemrid::serve_agent(
            ScriptedEndpoint({}, dropped), "openssh", std::make_shared<vemrid::UnconnectedPhone>(),
            std::make_shared<vemri_agent::handler::LockedRegistry>(),
            std::make_shared<vemrid::InFlight>());
        // *dropped is read right after serve_agent returns, inside the coroutine, so a true value
        // shows the endpoint was destroyed before the return and not during later cleanup.
        co_return std::pair{e.display(), *dropped};
      });
  EXPECT_EQ(error, "protocol violation: listener failed");
  EXPECT_TRUE(dropped_before_return);
  const auto failed = log.find("accept failed", logging::Level::Error);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "vemrid");
  EXPECT_EQ(*failed[0].field("error"), "protocol violation: listener failed");
  EXPECT_EQ(*failed[0].field("endpoint"), "openssh");
}

// One connection is accepted and logged; the empty deque then fails the next accept and ends the
// loop.
TEST(ServeAgent, LogsEachConnectionItAccepts) {
  logging::Capture log;
  test_support::run_async([&]() -> asio::awaitable<void> {
    auto [server, client] = connected_pair(co_await asio::this_coro::executor);
    std::deque<BoxedStream> connections;
    connections.push_back(std::move(server));
    // The closed client ends the connection at once without being served.
    client.close();  // the client hangs up at once: a clean end, nothing logged
    co_await vemrid::serve_agent(ScriptedEndpoint(std::move(connections), nullptr), "openssh",
                                 std::make_shared<vemrid::UnconnectedPhone>(),
                                 std::make_shared<vemri_agent::handler::LockedRegistry>(),
                                 std::make_shared<vemrid::InFlight>());
  });
  const auto connected = log.find("client connected", logging::Level::Debug);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(*connected[0].field("peer"), "uid=1000 pid=42");
  EXPECT_EQ(*connected[0].field("endpoint"), "openssh");
  EXPECT_EQ(log.count("client connection ended"), 0u);
}

// The loop is chosen before the connection arrives and held while the accept waits, so the
// next choice goes elsewhere; a stop that cancels the accept gives the loop's share back.
TEST(ServeAgent, AcceptsOntoAPlacedLoopWhoseShareAStopGivesBack) {
  // Two loops give place a choice, so a share held on one loop sends the next placement to the
  // other.
  async::Runtime runtime(2);
  const auto near = runtime.executor();
  using Loop = const asio::execution_context*;
  const auto [accepting_on, placed_while_waiting, placed_after_stop] =
      runtime.block_on([&]() -> asio::awaitable<std::tuple<Loop, Loop, Loop>> {
        // asked goes into the endpoint; asked_for stays with the stopping branch.
        auto [asked, asked_for] = async::OneShot<Loop>::make();
        Loop accepting_on = nullptr;
        Loop placed_while_waiting = nullptr;
        const auto serving = [&asked]() -> asio::awaitable<void> {
          co_await vemrid::serve_agent(WaitingEndpoint(std::move(asked)), "openssh",
                                       std::make_shared<vemrid::UnconnectedPhone>(),
                                       std::make_shared<vemri_agent::handler::LockedRegistry>(),
                                       std::make_shared<vemrid::InFlight>());
        };
        const auto stopping = [&]() -> asio::awaitable<void> {
          // value_or(nullptr) covers a OneShot that closes without a value, which leaves
          // accepting_on null and fails the first expectation.
          accepting_on = (co_await asked_for.recv()).value_or(nullptr);
          // This placement is taken while the accept is still pending, so it must avoid the loop
          // that the accept holds.
          placed_while_waiting = &async::place(near).executor().context();
        };
        // stopping finishes first, so first_of cancels serving; that ends the pending accept and
        // releases its share.
        co_await async::first_of(serving(), stopping());
        co_return std::tuple{accepting_on, placed_while_waiting,
                             &async::place(near).executor().context()};
      }());
  EXPECT_EQ(accepting_on, &near.context());
  EXPECT_NE(placed_while_waiting, &near.context()) << "the waiting accept holds its loop's share";
  EXPECT_EQ(placed_after_stop, &near.context()) << "the cancelled accept gave its share back";
}

// The endpoint hands out one connection and then fails, so serve returns; the client writes only
// after that, which shows the accepted connection is still answered once accepting has ended.
TEST(ControlServe, AnswersConnectionsUntilAcceptingFails) {
  logging::Capture log;
  auto dropped = std::make_shared<bool>(false);
  // A state with no devices and a phone that is not connected, so the Glance answer reports false,
  // false and 0.
  auto state = std::make_shared<const vemrid::control::ControlState>(vemrid::control::ControlState{
      .agent_endpoint = "/run/test/agent.sock",
      .pageant = {},
      .devices = {},
      .metadata_signing_key = {},
      .phone = std::make_shared<vemrid::UnconnectedPhone>(),
      .connected = std::make_shared<std::atomic<bool>>(false),
      .cache = nullptr,
  });
  const auto [error, answer, dropped_before_return] =
      test_support::run_async([&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
        auto [server, client] = connected_pair(co_await asio::this_coro::executor);
        std::deque<BoxedStream> connections;
        connections.push_back(std::move(server));
        auto e = co_await vemrid::control::serve(ScriptedEndpoint(std::move(connections), dropped),
                                                 state, std::make_shared<vemrid::InFlight>());
        // The flag is read before the client speaks, so it shows whether serve had already dropped
        // the endpoint when it returned.
        const bool was_dropped = *dropped;
        // The write result is discarded; a failed exchange shows up instead as "unanswered" from
        // read_framed.
        static_cast<void>(co_await vemri_ipc::write_framed(client, "glance\n"));
        auto text = co_await vemri_ipc::read_framed(client);
        co_return std::tuple{e.display(), text.value_or("unanswered"), was_dropped};
      });
  EXPECT_EQ(error, "protocol violation: listener failed");
  EXPECT_TRUE(dropped_before_return);
  EXPECT_EQ(vemri_ipc::ControlResponse::decode(answer),
            (vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Glance{false, false, 0}}));
  const auto listening = log.find("control channel listening", logging::Level::Info);
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(*listening[0].field("address"), "/run/test/control.sock");
  const auto connected = log.find("control client connected", logging::Level::Debug);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(*connected[0].field("peer"), "uid=1000 pid=42");
}

// A stopping daemon waits for the connections still served, and for no longer than its limit.
TEST(InFlight, EndsOnceTheLastConnectionHasGoneOrTheLimitHasPassed) {
  using namespace std::chrono_literals;
  const auto [ended, held_past_the_limit, nothing_served] =
      test_support::run_async([]() -> asio::awaitable<std::tuple<bool, bool, bool>> {
        const auto executor = co_await asio::this_coro::executor;
        // Each task holds its share by value until its timer fires, so the InFlight counts it as
        // served for d.
        const auto held_for = []([[maybe_unused]] auto share, auto d) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, d);
          co_await timer.async_wait(asio::use_awaitable);
        };
        vemrid::InFlight first;
        // Shares are released after 50 ms and 100 ms; ended_within(10s) should report true once
        // the later one is gone, well inside the limit.
        async::spawn(executor, held_for(first.share(), 50ms));
        async::spawn(executor, held_for(first.share(), 100ms));
        const bool ended = co_await first.ended_within(10s);

        vemrid::InFlight second;
        // This share is held across the whole 50 ms wait, so the wait must end through its limit
        // and return false.
        auto still_served = second.share();
        const bool ended_while_served = co_await second.ended_within(50ms);
        // The share is released only after the wait, so the limit, not the last share, ended it.
        still_served.reset();
        const bool held = !ended_while_served;

        vemrid::InFlight third;
        // No share was ever taken, so even a 1 ms limit reports ended.
        const bool idle = co_await third.ended_within(1ms);
        co_return std::tuple{ended, held, idle};
      });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(held_past_the_limit);
  EXPECT_TRUE(nothing_served);
}

}  // namespace
