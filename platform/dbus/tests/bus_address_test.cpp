/*
 * Tests the bus address helpers. One test checks that guid keys are stripped from every entry, one
 * that the socket file comes only from a first unix:path entry, and one that the wait for the
 * system bus socket ends once that socket is made.
 */
#include "dbus/bus_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "test_support/run_async.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BusAddress, WithoutGuidKeepsEverythingElse) {
  const struct {
    const char* address;
    const char* expected;
  } cases[] = {
      {"unix:path=/run/bus,guid=0123abcd", "unix:path=/run/bus"},
      {"unix:guid=0123abcd,path=/run/bus", "unix:path=/run/bus"},
      {"unix:path=/run/bus", "unix:path=/run/bus"},
      {"unix:path=/a,guid=1;tcp:host=h,guid=2,port=7", "unix:path=/a;tcp:host=h,port=7"},
      {"unix:path=/with%2cescaped,guid=1", "unix:path=/with%2cescaped"},
      {"", ""},
  };
  // Each case checks that guid is removed wherever it sits, in every entry, while other keys,
  // their order and escapes are kept, and that an empty address stays empty.
  for (const auto& c : cases) EXPECT_EQ(dbus::without_guid(c.address), c.expected) << c.address;
}

TEST(BusAddress, SocketFileOfTheFirstEntryOnly) {
  EXPECT_EQ(dbus::socket_file("unix:path=/run/dbus/x,guid=1"), "/run/dbus/x");
  // The path is percent-decoded: %20 becomes a blank.
  EXPECT_EQ(dbus::socket_file("unix:path=/with%20blank"), "/with blank");
  // Abstract sockets, tcp, an empty path, malformed text and a tcp entry ahead of a unix one all
  // give nullopt.
  for (const char* none : {"unix:abstract=/x", "tcp:host=localhost,port=1",
                           "unix:path=", "nonsense", "tcp:host=h,port=1;unix:path=/x"})
    EXPECT_EQ(dbus::socket_file(none), std::nullopt) << none;
}

// Serves as the timed side of the || races below.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The wait of a daemon without a bus: it ends as the bus's socket is made, not at the next
// poll, whatever else the directory sees; a file that is there already (left by a bus that is
// gone) does not end it.
TEST(BusAddress, TheWaitEndsWhenTheSocketIsMade) {
  test_support::TempDir dir;
  const auto socket = dir.path() / "bus";
  test_support::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS");
  // Points the system bus address at a socket inside the temporary directory.
  env.set("unix:path=" + socket.string() + ",guid=1");
  test_support::run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (const bool left_behind : {false, true}) {
      // The second pass leaves a stale file at the socket path before waiting.
      if (left_behind) std::ofstream(socket).flush();
      // Nothing is created yet, so the 300 ms timer wins and the index is 1.
      auto none = co_await (dbus::until_bus_socket_made() || sleep(300ms));
      EXPECT_EQ(none.index(), 1u);
      // At 200 ms the thread makes an unrelated file, then removes and recreates the socket.
      std::jthread maker([&] {
        std::this_thread::sleep_for(200ms);
        std::ofstream(dir.path() / "other").flush();
        std::filesystem::remove(socket);
        std::ofstream(socket).flush();
      });
      const auto start = std::chrono::steady_clock::now();
      auto made = co_await (dbus::until_bus_socket_made() || sleep(5s));
      EXPECT_EQ(made.index(), 0u);
      // Staying under 2s shows the wait ended on the socket's creation, not on the 5s timer.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      // Clears the socket so the next pass starts with no file there.
      std::filesystem::remove(socket);
    }
  });
}

}  // namespace
