#include "dbus/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "every_type.hpp"
#include "log/log.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/run_async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using asio::awaitable;
using dbus::Bytes;
using dbus::ObjectPath;
using dbus::PropertyMap;
using dbus::Variant;
using test_support::run_async;

constexpr const char* kPeer = "org.vemri.TestPeer";
// Far longer than the peer takes, short enough that a lost reply fails the test.
constexpr auto kDeadline = 10s;
constexpr const char* kPeerPath = "/org/vemri/TestPeer";

dbus::Message peer_call(const char* member) {
  return dbus::Message::method_call(kPeer, kPeerPath, kPeer, member).value();
}

awaitable<std::shared_ptr<dbus::Connection>> open() {
  auto connection = co_await dbus::Connection::open_system();
  if (!connection) throw std::runtime_error("cannot connect: " + connection.error().display());
  co_return *connection;
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<dbus::Result<dbus::Message>> emit(dbus::Connection& c, const char* member,
                                            std::uint32_t count) {
  auto m = peer_call("Emit");
  EXPECT_TRUE(m.append(std::string(member), count));
  co_return co_await c.call(std::move(m), kDeadline);
}

// Builds the rule list outside the coroutine: GCC 12 miscompiles temporaries with non-trivial
// destructors (initializer lists, braced aggregates) inside a co_await expression.
template <typename... Rules>
awaitable<dbus::Result<dbus::Subscription>> subscribe(dbus::Connection& c, Rules... rules) {
  return c.subscribe(std::vector<dbus::MatchRule>{std::move(rules)...});
}

dbus::MatchRule ticks(const char* member) {
  return {.sender = kPeer, .interface = kPeer, .member = member, .path = kPeerPath};
}

// A Tick signal as the peer sends it, but from any connection, addressed to `destination`
// alone: the bus delivers such a signal whatever the destination's match rules say.
dbus::Message forged_tick(const std::string& destination, std::uint32_t value) {
  auto s = dbus::Message::signal(kPeerPath, kPeer, "Tick").value();
  EXPECT_TRUE(s.append(value));
  EXPECT_TRUE(dbus_message_set_destination(s.get(), destination.c_str()));
  return s;
}

// One bus and one peer for the whole suite; tests that end the bus make their own.
class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = std::make_unique<test_support::PrivateBus>();
    peer_ = std::make_unique<test_support::PythonService>("tests/fixtures/dbus/peer.py",
                                                          std::vector<std::string>{});
  }
  static void TearDownTestSuite() {
    peer_.reset();
    bus_.reset();
  }
  static inline std::unique_ptr<test_support::PrivateBus> bus_;
  static inline std::unique_ptr<test_support::PythonService> peer_;
};

TEST_F(ConnectionTest, RoundTripsEveryTypeThroughThePeer) {
  const PropertyMap properties = dbus_test::every_type();
  const dbus::ManagedObjects objects = {
      {ObjectPath{"/org/bluez/hci0"}, {{"org.bluez.Adapter1", properties}}},
      {ObjectPath{"/org/bluez/hci0/dev_1"}, {{"org.bluez.Device1", {}}}},
  };
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<std::uint8_t>(i);
  const std::string utf8 = "h\xc3\xa9llo \xe2\x9c\x93";

  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto m = peer_call("Echo");
    CO_ASSERT(m.append(utf8, ObjectPath{"/o/p"}, true, std::uint8_t{255}, std::uint16_t{65535},
                       std::uint32_t{7}, all_bytes, std::vector<std::string>{"x", ""},
                       std::vector<ObjectPath>{{"/a"}}, properties, objects));
    auto reply = co_await c->call(std::move(m), kDeadline);
    CO_ASSERT(reply);
    EXPECT_EQ(reply->signature(),
              "sobyqu"
              "ayasaoa{sv}a{oa{sa{sv}}}");
    auto values = reply->read<std::string, ObjectPath, bool, std::uint8_t, std::uint16_t,
                              std::uint32_t, Bytes, std::vector<std::string>,
                              std::vector<ObjectPath>, PropertyMap, dbus::ManagedObjects>();
    CO_ASSERT(values);
    EXPECT_EQ(std::get<0>(*values), utf8);
    EXPECT_EQ(std::get<1>(*values), ObjectPath{"/o/p"});
    EXPECT_TRUE(std::get<2>(*values));
    EXPECT_EQ(std::get<3>(*values), 255);
    EXPECT_EQ(std::get<4>(*values), 65535);
    EXPECT_EQ(std::get<5>(*values), 7u);
    EXPECT_EQ(std::get<6>(*values), all_bytes);
    EXPECT_EQ(std::get<7>(*values), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(std::get<8>(*values), (std::vector<ObjectPath>{{"/a"}}));
    EXPECT_EQ(std::get<9>(*values), properties);
    EXPECT_EQ(std::get<10>(*values), objects);
  });
}

// A socket passed through the bus, as bluetoothd hands one out: the descriptor that arrives
// is a working end of the same socket.
TEST_F(ConnectionTest, PassesFileDescriptorsThroughTheBus) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  const dbus::UnixFd kept(pair[0]);
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto m = peer_call("Echo");
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    CO_ASSERT(dbus_message_iter_append_basic(&it, DBUS_TYPE_UNIX_FD, &pair[1]));
    ::close(pair[1]);
    CO_ASSERT(m.append(std::uint16_t{23}));
    auto reply = co_await c->call(std::move(m), kDeadline);
    CO_ASSERT(reply);
    auto values = reply->read<dbus::UnixFd, std::uint16_t>();
    CO_ASSERT(values);
    const auto& passed = std::get<0>(*values);
    const char record[] = "one record";
    EXPECT_EQ(::send(passed.get(), record, sizeof record, 0), ssize_t{sizeof record});
    char got[64] = {};
    EXPECT_EQ(::recv(kept.get(), got, sizeof got, 0), ssize_t{sizeof record});
    EXPECT_STREQ(got, record);
  });
}

TEST_F(ConnectionTest, ErrorRepliesCarryNameAndMessage) {
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto fail = peer_call("Fail");
    CO_ASSERT(fail.append(std::string("org.vemri.Test.Error.Broken"), std::string("it broke")));
    auto reply = co_await c->call(std::move(fail), kDeadline);
    CO_ASSERT(!reply);
    EXPECT_EQ(reply.error(), (dbus::Error{"org.vemri.Test.Error.Broken", "it broke"}));
    EXPECT_EQ(reply.error().display(), "org.vemri.Test.Error.Broken: it broke"sv);

    auto nobody = co_await c->call(
        dbus::Message::method_call("org.vemri.Nobody", "/", "org.vemri.Nobody", "M").value(),
        kDeadline);
    CO_ASSERT(!nobody);
    EXPECT_EQ(nobody.error().name, "org.freedesktop.DBus.Error.ServiceUnknown"sv);
  });
}

TEST_F(ConnectionTest, TimeoutsAndCancellationEndCalls) {
  run_async([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await open();
    auto slow = [] {
      auto m = peer_call("Sleep");
      EXPECT_TRUE(m.append(std::uint32_t{3000}));
      return m;
    };
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = co_await c->call(slow(), 100ms);
    CO_ASSERT(!timed_out);
    EXPECT_EQ(timed_out.error().name, dbus::error_name::kNoReply);

    // A caller's own limit cancels the call: the wait ends with the limit, not the reply.
    auto raced = co_await (c->call(slow(), kDeadline) || sleep(100ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The connection goes on serving calls afterwards.
    auto echo = peer_call("Echo");
    CO_ASSERT(echo.append(std::uint32_t{42}));
    auto reply = co_await c->call(std::move(echo), kDeadline);
    CO_ASSERT(reply);
    EXPECT_EQ(std::get<0>(reply->read<std::uint32_t>().value()), 42u);
  });
}

TEST_F(ConnectionTest, SignalsArriveInOrderPerSubscription) {
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto tick = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(tick);
    auto both = co_await subscribe(*c, ticks("Tick"), ticks("Tock"));
    CO_ASSERT(both);
    auto emitted1 = co_await emit(*c, "Tick", 300);
    EXPECT_TRUE(emitted1);
    auto emitted2 = co_await emit(*c, "Tock", 2);
    EXPECT_TRUE(emitted2);
    for (std::uint32_t i = 0; i < 300; ++i) {
      auto m = co_await tick->next();
      CO_ASSERT(m);
      EXPECT_EQ(m->member(), "Tick"sv);
      EXPECT_EQ(std::get<0>(m->read<std::uint32_t>().value()), i);
    }
    for (std::uint32_t i = 0; i < 302; ++i) {
      auto m = co_await both->next();
      CO_ASSERT(m);
      EXPECT_EQ(m->member(), std::string_view(i < 300 ? "Tick" : "Tock"));
    }
  });
}

// A wait that loses a race just as its signal is handed to it gives the signal back: the next
// wait gets it, and the stream goes on.
TEST_F(ConnectionTest, ACancelledWaitLosesNoSignal) {
  run_async([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await open();
    auto sub = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(sub);
    // The signals come before the reply, so they are all queued once the call returns.
    auto emitted = co_await emit(*c, "Tick", 2);
    CO_ASSERT(emitted);
    auto race = asio::post(asio::use_awaitable) || sub->next();
    const auto winner = co_await std::move(race);
    EXPECT_EQ(winner.index(), 0u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto m = co_await sub->next();
      CO_ASSERT(m);
      EXPECT_EQ(std::get<0>(m->read<std::uint32_t>().value()), i);
    }
  });
}

// A stream ended from our side wakes the reader waiting on it; one with signals queued hands
// them out first. Nothing that comes later reaches either.
TEST_F(ConnectionTest, AnEndedStreamWakesItsReaderAndKeepsWhatWasQueued) {
  run_async([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await open();
    auto waiting = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(waiting);
    auto queued = co_await subscribe(*c, ticks("Tock"));
    CO_ASSERT(queued);
    auto emitted = co_await emit(*c, "Tock", 2);
    CO_ASSERT(emitted);
    auto end_soon = [&]() -> awaitable<void> {
      co_await sleep(50ms);
      waiting->end();
      queued->end();
    };
    auto woken = co_await (waiting->next() && end_soon());
    EXPECT_FALSE(woken);
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto m = co_await queued->next();
      CO_ASSERT(m);
      EXPECT_EQ(std::get<0>(m->read<std::uint32_t>().value()), i);
    }
    auto more = co_await emit(*c, "Tock", 1);
    CO_ASSERT(more);
    EXPECT_FALSE(co_await queued->next());
    EXPECT_FALSE(co_await waiting->next());
  });
}

TEST_F(ConnectionTest, DroppedSubscriptionsStopReceiving) {
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto kept = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(kept);
    {
      auto dropped = co_await subscribe(*c, ticks("Tick"), ticks("Tock"));
      CO_ASSERT(dropped);
    }
    // The bus no longer sends what only the dropped subscription wanted: Tock signals arrive
    // nowhere, and the kept stream sees its own signals only.
    auto emitted3 = co_await emit(*c, "Tock", 5);
    EXPECT_TRUE(emitted3);
    auto emitted4 = co_await emit(*c, "Tick", 1);
    EXPECT_TRUE(emitted4);
    auto m = co_await kept->next();
    CO_ASSERT(m);
    EXPECT_EQ(m->member(), "Tick"sv);
  });
}

TEST_F(ConnectionTest, DeliversItsOwnSignals) {
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    const dbus::MatchRule own{.interface = "org.vemri.Own", .path = "/own"};
    auto sub = co_await subscribe(*c, own);
    CO_ASSERT(sub);
    auto s = dbus::Message::signal("/own", "org.vemri.Own", "Hello").value();
    CO_ASSERT(s.append(std::string("hi")));
    auto sent = co_await c->send(std::move(s));
    EXPECT_TRUE(sent);
    auto m = co_await sub->next();
    CO_ASSERT(m);
    EXPECT_EQ(m->sender(), c->unique_name());
    EXPECT_EQ(std::get<0>(m->read<std::string>().value()), "hi"sv);
  });
}

// Another client sends signals that look like the peer's straight to us, one and then a flood
// larger than a stream's backlog: none reaches the stream, which goes on with the peer's own.
TEST_F(ConnectionTest, SignalsFromAnyoneButTheSendersOwnerAreDropped) {
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto forger = co_await open();
    auto sub = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(sub);
    for (std::uint32_t i = 0; i < 20000; ++i) {
      auto sent = co_await forger->send(forged_tick(c->unique_name(), 1000 + i));
      CO_ASSERT(sent);
    }
    // Once the forger's call is answered, the bus has passed on all it sent before.
    auto echo = co_await forger->call(peer_call("Echo"), kDeadline);
    CO_ASSERT(echo);
    auto emitted = co_await emit(*c, "Tick", 1);
    CO_ASSERT(emitted);
    auto m = co_await sub->next();
    CO_ASSERT(m);
    EXPECT_NE(m->sender(), forger->unique_name());
    EXPECT_EQ(std::get<0>(m->read<std::uint32_t>().value()), 0u);
  });
}

// More calls than the bus lets one connection wait for (128 replies): every call still ends,
// either with its own reply or with the bus's refusal, and no reply is lost or mixed up.
TEST_F(ConnectionTest, ServesManyConcurrentCallsFromManyThreads) {
  constexpr int kCalls = 400;
  std::atomic<int> good = 0;
  std::atomic<int> refused = 0;
  run_async(
      [&]() -> awaitable<void> {
        auto c = co_await open();
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        auto left = std::make_shared<std::atomic<int>>(kCalls);
        for (int i = 0; i < kCalls; ++i) {
          asio::co_spawn(
              ex,
              [c, i, &good, &refused, left, done]() -> awaitable<void> {
                auto m = peer_call("Echo");
                EXPECT_TRUE(m.append(std::uint32_t(i), std::to_string(i)));
                auto reply = co_await c->call(std::move(m), kDeadline);
                if (reply) {
                  auto v = reply->read<std::uint32_t, std::string>();
                  if (v && std::get<0>(*v) == std::uint32_t(i) &&
                      std::get<1>(*v) == std::to_string(i))
                    ++good;
                } else if (reply.error().name == "org.freedesktop.DBus.Error.LimitsExceeded") {
                  ++refused;
                } else {
                  ADD_FAILURE() << "call " << i << ": " << reply.error().display();
                }
                if (--*left == 0) done->cancel();
              },
              asio::detached);
        }
        boost::system::error_code ec;
        co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      },
      4);
  EXPECT_EQ(good + refused, kCalls);
  EXPECT_GE(good, 128);
}

TEST_F(ConnectionTest, ClosingTheConnectionEndsStreamsAndCalls) {
  run_async([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await open();
    auto sub = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(sub);
    auto sleep_call = peer_call("Sleep");
    CO_ASSERT(sleep_call.append(std::uint32_t{10000}));
    auto* raw = c.get();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> awaitable<void> {
          co_await sleep(100ms);
          c.reset();
        },
        asio::detached);
    auto both = co_await (sub->next() && raw->call(std::move(sleep_call), kDeadline));
    const auto& signal = std::get<0>(both);
    const auto& reply = std::get<1>(both);
    EXPECT_FALSE(signal);
    CO_ASSERT(!reply);
    EXPECT_EQ(reply.error().name, dbus::error_name::kDisconnected);
    auto after = co_await sub->next();
    EXPECT_FALSE(after);
  });
}

TEST(ConnectionBusTest, ALostBusEndsStreamsAndFailsCalls) {
  auto bus = std::make_unique<test_support::PrivateBus>();
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    const dbus::MatchRule own{.interface = "org.vemri.Own"};
    auto sub = co_await subscribe(*c, own);
    CO_ASSERT(sub);
    bus->stop();
    auto after = co_await sub->next();
    EXPECT_FALSE(after);
    auto reply = co_await c->call(peer_call("Echo"), kDeadline);
    CO_ASSERT(!reply);
    EXPECT_EQ(reply.error().name, dbus::error_name::kDisconnected);
  });
}

// libdbus takes the calls still awaiting a reply off its books when the bus goes, and never
// completes them on its own: each must still end, at once, long before its deadline.
TEST(ConnectionBusTest, ALostBusFailsTheCallsInFlight) {
  auto bus = std::make_unique<test_support::PrivateBus>();
  const test_support::PythonService peer("tests/fixtures/dbus/peer.py", {});
  run_async([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await open();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> awaitable<void> {
          co_await sleep(200ms);
          bus->stop();
        },
        asio::detached);
    auto first_call = peer_call("Sleep");
    CO_ASSERT(first_call.append(std::uint32_t{60000}));
    auto second_call = peer_call("Sleep");
    CO_ASSERT(second_call.append(std::uint32_t{60000}));
    const auto start = std::chrono::steady_clock::now();
    auto both =
        co_await ((c->call(std::move(first_call), 50s) && c->call(std::move(second_call), 50s)) ||
                  sleep(10s));
    CO_ASSERT(both.index() == 0u);
    const auto& [first, second] = std::get<0>(both);
    for (const auto* reply : {&first, &second}) {
      CO_ASSERT(!*reply);
      EXPECT_EQ(reply->error().name, dbus::error_name::kDisconnected);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

// The peer goes and comes back under a new unique name: the streams bound to the old one end
// at once (logged), others go on, and a new subscription follows the new owner.
TEST(ConnectionBusTest, StreamsEndWhenTheSendersNameChangesHands) {
  test_support::PrivateBus bus;
  logging::Capture log;
  auto peer = std::make_unique<test_support::PythonService>("tests/fixtures/dbus/peer.py",
                                                            std::vector<std::string>{});
  run_async([&]() -> awaitable<void> {
    auto c = co_await open();
    auto bound = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(bound);
    const dbus::MatchRule own{.interface = "org.vemri.Own"};
    auto unbound = co_await subscribe(*c, own);
    CO_ASSERT(unbound);
    peer.reset();
    using namespace asio::experimental::awaitable_operators;
    auto end = co_await (bound->next() || sleep(10s));
    CO_ASSERT(end.index() == 0u);
    EXPECT_FALSE(std::get<0>(end));
    const auto changed = log.find("bus name changed owner; its signal streams end");
    CO_ASSERT(changed.size() == 1u);
    EXPECT_EQ(*changed[0].field("name"), kPeer);
    EXPECT_EQ(*changed[0].field("new_owner"), "");

    auto ownerless = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(!ownerless);
    EXPECT_EQ(ownerless.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner"sv);

    peer = std::make_unique<test_support::PythonService>("tests/fixtures/dbus/peer.py",
                                                         std::vector<std::string>{});
    auto rebound = co_await subscribe(*c, ticks("Tick"));
    CO_ASSERT(rebound);
    auto emitted = co_await emit(*c, "Tick", 1);
    CO_ASSERT(emitted);
    auto tick = co_await rebound->next();
    EXPECT_TRUE(tick);
    auto s = dbus::Message::signal("/own", "org.vemri.Own", "Hello").value();
    auto sent = co_await c->send(std::move(s));
    EXPECT_TRUE(sent);
    auto hello = co_await unbound->next();
    EXPECT_TRUE(hello);
  });
}

TEST(ConnectionBusTest, OpeningWithoutABusFails) {
  test_support::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
  run_async([&]() -> awaitable<void> {
    auto c = co_await dbus::Connection::open_system();
    CO_ASSERT(!c);
    EXPECT_FALSE(c.error().name.empty());
  });
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
