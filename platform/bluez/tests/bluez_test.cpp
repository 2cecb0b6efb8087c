/*
 * Integration tests that run Session, Adapter, Peripheral and AdapterEvents against a simulated
 * bluetoothd with one phone, on a private bus shared by the whole suite. Each test starts its own
 * simulator with command-line settings and runs its body as a coroutine through run_async. The
 * helpers build on each other: open, then first_adapter, then connected_phone, then
 * resolved_characteristics, then notifying, and each throws on failure so that a test can begin
 * from the state it needs. control and info talk to the simulator's own interface to drive the
 * phone and to read counters that bluetoothd does not expose.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "bluez/peripheral.hpp"
#include "bluez/session.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/run_async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using test_support::run_async;

// Far longer than the simulator takes, short enough that a lost reply fails the test.
constexpr auto kDeadline = 10s;
// The phone's service UUID and its RX and TX characteristic UUIDs, all in lower case; several
// tests pass upper-case forms to prove that comparisons ignore case.
constexpr const char* kService = "6a4e3200-667b-11e3-949a-0800200c9a66";
constexpr const char* kRx = "6a4e3201-667b-11e3-949a-0800200c9a66";
constexpr const char* kTx = "6a4e3202-667b-11e3-949a-0800200c9a66";
// The simulated phone's object path on the first adapter, which is also its peripheral id.
constexpr const char* kPhone = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";

awaitable<std::shared_ptr<bluez::Session>> open() {
  auto session = co_await bluez::Session::open();
  // Throwing instead of asserting lets a helper end the whole coroutine when the session cannot
  // even be opened.
  if (!session) throw std::runtime_error("cannot open a session: " + session.error().display());
  co_return *session;
}

awaitable<bluez::Adapter> first_adapter(bluez::Session& session) {
  auto adapters = co_await session.adapters();
  if (!adapters || adapters->empty()) throw std::runtime_error("no adapter");
  // adapters is ordered by path, so this is the adapter with the lowest path, hci0 in these tests.
  co_return adapters->front();
}

// The simulator's phone on the first adapter, connected.
awaitable<bluez::Peripheral> connected_phone(bluez::Session& session) {
  auto adapter = co_await first_adapter(session);
  auto phone = adapter.peripheral(kPhone);
  if (!phone) throw std::runtime_error("no phone: " + phone.error().display());
  auto connected = co_await phone->connect();
  if (!connected) throw std::runtime_error("cannot connect: " + connected.error().display());
  co_return *phone;
}

// The connected phone's two characteristics, RX and TX, once its services are resolved.
awaitable<std::vector<bluez::Characteristic>> resolved_characteristics(
    const bluez::Peripheral& phone) {
  // Both calls run before anything is checked; service discovery has to finish before the
  // characteristics can be listed, so their order matters. Exactly two are expected, RX at index 0
  // and TX at index 1.
  auto resolved = co_await phone.discover_services();
  auto characteristics = co_await phone.characteristics();
  if (!resolved || !characteristics || characteristics->size() != 2)
    throw std::runtime_error("the phone's characteristics are not there");
  co_return std::move(*characteristics);
}

// The connected phone's notification stream, subscribed to TX (its second characteristic).
awaitable<bluez::Notifications> notifying(const bluez::Peripheral& phone) {
  const auto characteristics = co_await resolved_characteristics(phone);
  // The subscription is made before the stream is opened, and both results are checked only
  // afterwards.
  auto subscribed = co_await phone.subscribe(characteristics[1]);
  auto notifications = co_await phone.notifications();
  if (!subscribed || !notifications) throw std::runtime_error("cannot subscribe to TX");
  co_return std::move(*notifications);
}

// Calls the simulator's control interface about phone1.
template <typename... Args>
awaitable<dbus::Result<dbus::Message>> control(bluez::Session& session, const char* member,
                                               Args... arguments) {
  // value() throws if the message cannot be built. The first argument is always "phone1", followed
  // by any extra arguments of the call.
  auto m = dbus::Message::method_call("org.vemri.PhoneSimulator", "/org/vemri/PhoneSimulator",
                                      "org.vemri.PhoneSimulator", member)
               .value();
  const std::string phone = "phone1";
  EXPECT_TRUE(m.append(phone, arguments...));
  co_return co_await session.connection().call(std::move(m), kDeadline);
}

// Whether the check comes true within the limit, looked at every 20 ms.
template <typename Check>
awaitable<bool> eventually(Check check, std::chrono::milliseconds limit = 5s) {
  // The check always runs at least once, and runs again after the limit has passed before giving
  // up, so a check that turns true late in the limit still counts. With the 5 s default that is at
  // most about 250 rounds, plus the time the checks themselves take.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (co_await check()) co_return true;
    if (std::chrono::steady_clock::now() > end) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The characteristic's WriteAcquired property; false when it cannot be read.
awaitable<bool> write_acquired(bluez::Session& session, const bluez::Characteristic& c) {
  auto get =
      dbus::Message::method_call("org.bluez", c.path, "org.freedesktop.DBus.Properties", "Get")
          .value();
  // An append failure is recorded by the test but the call is still sent.
  EXPECT_TRUE(get.append("org.bluez.GattCharacteristic1", "WriteAcquired"));
  auto reply = co_await session.connection().call(std::move(get), kDeadline);
  if (!reply) co_return false;
  auto value = reply->read<dbus::Variant>();
  // The reply is a variant, and only a boolean true counts; an error reply or any other value
  // gives false.
  co_return value.has_value() && std::get<0>(*value) == dbus::Variant(true);
}

// One flat info value of the simulator.
awaitable<std::string> info(bluez::Session& session, std::string_view key) {
  auto m = dbus::Message::method_call("org.vemri.PhoneSimulator", "/org/vemri/PhoneSimulator",
                                      "org.vemri.PhoneSimulator", "Get")
               .value();
  EXPECT_TRUE(m.append(key));
  auto reply = co_await session.connection().call(std::move(m), kDeadline);
  // Any failure becomes an empty string, so a comparison such as == "2" fails instead of throwing.
  if (!reply) co_return std::string();
  auto value = reply->read<std::string>();
  co_return value ? std::get<0>(*value) : std::string();
}

// Whether the socket's other end hangs up within the limit.
bool hangs_up(const dbus::UnixFd& socket, std::chrono::milliseconds limit = 5s) {
  pollfd waited{.fd = socket.get(), .events = POLLIN, .revents = 0};
  // poll returns 0 on timeout, so this is true only when the descriptor is ready and POLLHUP is
  // set; readable data without a hangup gives false.
  return ::poll(&waited, 1, static_cast<int>(limit.count())) == 1 && (waited.revents & POLLHUP);
}

// The next event about the peripheral of the wanted kind, within the limit.
awaitable<bool> wait_for(bluez::AdapterEvents& events, bluez::AdapterEvent::Kind kind,
                         std::string_view id = kPhone, std::chrono::milliseconds limit = 5s) {
  using namespace asio::experimental::awaitable_operators;
  // Each event that does not match is consumed and lost, so a later wait on the same stream will
  // not see it. A stream that ends stops the search with false.
  auto search = [&]() -> awaitable<bool> {
    while (auto e = co_await events.next())
      if (e->kind == kind && e->path == id) co_return true;
    co_return false;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator cancels whichever side loses; index 0 means the search finished first, and its
  // bool says whether it found the event.
  auto race = search() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

// The private bus lives for the whole suite, and each test gets its own simulator, which TearDown
// stops.
class BluezTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = std::make_unique<test_support::PrivateBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }
  void simulate(std::vector<std::string> args) {
    // The new simulator is built before the old one is released, so a test that runs several
    // simulators resets the old one explicitly first.
    simulator_ = std::make_unique<test_support::PhoneSimulator>(args);
  }
  void TearDown() override { simulator_.reset(); }

  static inline std::unique_ptr<test_support::PrivateBus> bus_;
  std::unique_ptr<test_support::PhoneSimulator> simulator_;
};

// The filter uses lower case and has_service is queried in upper case, so the match must ignore
// case. RX is only a characteristic, not an advertised service, so has_service(kRx) is false.
TEST_F(BluezTest, ScansWithTheServiceFilterAndFindsThePhone) {
  simulate({});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto adapters = co_await session->adapters();
    CO_ASSERT(adapters && adapters->size() == 1);
    const auto adapter = adapters->front();
    EXPECT_EQ(adapter.path(), "/org/bluez/hci0");
    EXPECT_TRUE(adapter.powered());
    auto events = co_await session->events();
    CO_ASSERT(events);
    // The handles keep the session's connection alive.
    adapters->clear();
    // Dropping every Session handle checks that the Adapter and AdapterEvents handles alone keep
    // the connection working for the scan.
    session.reset();
    std::vector<std::string> filter = {kService};
    auto started = co_await adapter.start_scan(filter);
    CO_ASSERT(started);
    auto found = co_await wait_for(*events, bluez::AdapterEvent::Kind::DeviceDiscovered);
    EXPECT_TRUE(found);
    auto phone = adapter.peripheral(kPhone);
    CO_ASSERT(phone);
    EXPECT_EQ(phone->id(), kPhone);
    auto properties = co_await phone->properties();
    CO_ASSERT(properties);
    EXPECT_EQ(properties->address, "AA:BB:CC:DD:EE:01");
    EXPECT_TRUE(properties->has_service("6A4E3200-667B-11E3-949A-0800200C9A66"));
    EXPECT_FALSE(properties->has_service(kRx));
    EXPECT_FALSE(properties->connected);
    auto stopped = co_await adapter.stop_scan();
    EXPECT_TRUE(stopped);
  });
}

TEST_F(BluezTest, TheScanFilterKeepsOtherPeripheralsOut) {
  test_support::TempDir dir;
  const auto config = dir.path() / "config.json";
  {
    std::FILE* f = std::fopen(config.c_str(), "w");
    // Two peripherals: one with default settings and one advertising a different UUID, which the
    // filter below selects.
    std::fputs(R"({"peripherals": [{}, {"uuids": ["0000180d-0000-1000-8000-00805f9b34fb"]}]})", f);
    std::fclose(f);
  }
  simulate({"--config", config.string()});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto adapter = co_await first_adapter(*session);
    auto events = co_await session->events();
    CO_ASSERT(events);
    std::vector<std::string> filter = {"0000180D-0000-1000-8000-00805F9B34FB"};
    auto started = co_await adapter.start_scan(filter);
    CO_ASSERT(started);
    const std::string other = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
    // The filtered-in peripheral, at dev_..._02, must be found first; the phone must then stay
    // unseen for a further second.
    auto found = co_await wait_for(*events, bluez::AdapterEvent::Kind::DeviceDiscovered, other);
    EXPECT_TRUE(found);
    auto phone =
        co_await wait_for(*events, bluez::AdapterEvent::Kind::DeviceDiscovered, kPhone, 1s);
    EXPECT_FALSE(phone);
  });
}

TEST_F(BluezTest, AServiceOnlyInAnUpdateIsADeviceUpdatedEvent) {
  // With advertise=updated, the phone's service UUID reaches BlueZ only through a later property
  // change, so the scan produces DeviceUpdated rather than DeviceDiscovered for it.
  simulate({"--set", "advertise=updated"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto adapter = co_await first_adapter(*session);
    auto events = co_await session->events();
    CO_ASSERT(events);
    std::vector<std::string> filter = {kService};
    auto started = co_await adapter.start_scan(filter);
    CO_ASSERT(started);
    auto updated = co_await wait_for(*events, bluez::AdapterEvent::Kind::DeviceUpdated);
    EXPECT_TRUE(updated);
    auto phone = adapter.peripheral(kPhone);
    CO_ASSERT(phone);
    auto properties = co_await phone->properties();
    CO_ASSERT(properties);
    EXPECT_TRUE(properties->has_service(kService));
  });
}

TEST_F(BluezTest, ConnectsResolvesAndMovesFrames) {
  // The simulator is set to report an MTU of 247, which the mtu call must return.
  simulate({"--set", "advertise=present", "--set", "mtu=247"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto phone = co_await connected_phone(*session);
    const auto characteristics = co_await resolved_characteristics(phone);
    const auto& rx = characteristics[0];
    const auto& tx = characteristics[1];
    EXPECT_EQ(rx.uuid, kRx);
    EXPECT_EQ(rx.service_uuid, kService);
    EXPECT_EQ(rx.flags, std::vector<std::string>{"write-without-response"});
    EXPECT_EQ(tx.uuid, kTx);
    EXPECT_EQ(tx.service_uuid, kService);
    EXPECT_EQ(tx.flags, std::vector<std::string>{"notify"});
    EXPECT_TRUE(tx.descriptors.empty());
    auto mtu = co_await phone.mtu(tx);
    CO_ASSERT(mtu);
    EXPECT_EQ(*mtu, 247);

    auto subscribed = co_await phone.subscribe(tx);
    CO_ASSERT(subscribed);
    auto notifications = co_await phone.notifications();
    CO_ASSERT(notifications);
    {
      // A wait given up under a time limit leaves the stream open.
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      auto quiet = notifications->next() || timer.async_wait(asio::use_awaitable);
      const auto outcome = co_await std::move(quiet);
      // Index 1 means the timer won, since no notification had been sent yet; the stream must
      // still deliver the frames that follow.
      EXPECT_EQ(outcome.index(), 1u);
    }
    // Each hex string is sent as the bytes it spells, so "0102" arrives as {1, 2}; the frames must
    // also arrive in the order they were sent.
    const std::vector<std::string> frames = {"0102", "ff", "00"};
    const std::vector<dbus::Bytes> expected = {{1, 2}, {0xff}, {0}};
    for (const auto& hex : frames) {
      auto sent = co_await control(*session, "Notify", std::string_view(hex));
      CO_ASSERT(sent);
    }
    for (const auto& value : expected) {
      auto n = co_await notifications->next();
      CO_ASSERT(n);
      EXPECT_EQ(n->uuid, kTx);
      EXPECT_EQ(n->value, value);
    }
    // A frame the phone cannot use still is a completed write without response.
    const dbus::Bytes frame = {0xff, 0xff, 0xff};
    auto written = co_await phone.write_without_response(rx, frame);
    EXPECT_TRUE(written);

    // WalkAway takes the phone out of range: the stream ends with an empty result and later writes
    // fail.
    auto gone = co_await control(*session, "WalkAway");
    CO_ASSERT(gone);
    auto end = co_await notifications->next();
    EXPECT_FALSE(end);
    auto after = co_await phone.write_without_response(rx, frame);
    EXPECT_FALSE(after);
  });
}

TEST_F(BluezTest, AnAcquiredWriteSocketCarriesRecordsAndHoldsTheCharacteristic) {
  simulate({"--set", "advertise=present", "--set", "mtu=247"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto phone = co_await connected_phone(*session);
    const auto characteristics = co_await resolved_characteristics(phone);
    const auto& rx = characteristics[0];
    const auto& tx = characteristics[1];
    // TX only has the notify flag, so acquiring a write on it is refused with NotSupported.
    auto not_writable = co_await phone.acquire_write(tx);
    CO_ASSERT(!not_writable);
    EXPECT_EQ(not_writable.error().name, "org.bluez.Error.NotSupported");

    auto acquired = co_await phone.acquire_write(rx);
    CO_ASSERT(acquired);
    EXPECT_EQ(acquired->mtu, 247);
    EXPECT_TRUE(co_await write_acquired(*session, rx));
    // While it is held, the characteristic takes writes from the socket only.
    auto again = co_await phone.acquire_write(rx);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error(), (dbus::Error{"org.bluez.Error.NotPermitted", "Write acquired"}));
    const dbus::Bytes frame = {1, 2, 3};
    auto written = co_await phone.write_without_response(rx, frame);
    CO_ASSERT(!written);
    EXPECT_EQ(written.error().name, "org.bluez.Error.NotPermitted");

    // MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE in the test process; each send must
    // pass all 3 bytes.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(::send(acquired->socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL), 3);
    EXPECT_TRUE(co_await eventually([&]() -> awaitable<bool> {
      // The simulator counts two frames arriving over the socket and none through WriteValue,
      // which shows the records really travelled over the socket.
      co_return co_await info(*session, "phone1.frames_via_socket") == "2";
    }));
    EXPECT_EQ(co_await info(*session, "phone1.frames_via_write_value"), "0");

    // Closing the socket releases the characteristic.
    acquired->socket = dbus::UnixFd();
    EXPECT_TRUE(co_await eventually(
        [&]() -> awaitable<bool> { co_return !co_await write_acquired(*session, rx); }));
    auto next = co_await phone.acquire_write(rx);
    EXPECT_TRUE(next);
  });
}

// bluetoothd closes the socket when the link goes; the simulator can also close it alone.
TEST_F(BluezTest, TheAcquiredWriteSocketHangsUpWhenTheLinkGoes) {
  // The three ways the socket can be ended: a disconnect from this side, the phone walking away,
  // and the simulator dropping only the socket.
  const char* const ends[] = {"Disconnect", "WalkAway", "DropWriteSocket"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    simulate({"--set", "advertise=present"});
    run_async([&]() -> awaitable<void> {
      auto session = co_await open();
      auto phone = co_await connected_phone(*session);
      const auto characteristics = co_await resolved_characteristics(phone);
      auto acquired = co_await phone.acquire_write(characteristics.front());
      CO_ASSERT(acquired);
      // A hangup within 100 ms before the link ends would make the later check meaningless.
      EXPECT_FALSE(hangs_up(acquired->socket, 100ms));
      if (std::string_view(end) == "Disconnect") {
        EXPECT_TRUE(co_await phone.disconnect());
      } else {
        EXPECT_TRUE(co_await control(*session, end));
      }
      EXPECT_TRUE(hangs_up(acquired->socket));
      const char byte = 0;
      // Once the peer has hung up, sending fails with -1 instead of raising SIGPIPE.
      EXPECT_EQ(::send(acquired->socket.get(), &byte, 1, MSG_NOSIGNAL), -1);
    });
    // Stops this round's simulator before simulate starts the next one.
    simulator_.reset();
  }
}

TEST_F(BluezTest, DisconnectEndsTheNotificationStream) {
  simulate({"--set", "advertise=present"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto phone = co_await connected_phone(*session);
    // The stream is taken without subscribing first; disconnecting alone must end it.
    auto notifications = co_await phone.notifications();
    CO_ASSERT(notifications);
    auto disconnected = co_await phone.disconnect();
    EXPECT_TRUE(disconnected);
    auto end = co_await notifications->next();
    EXPECT_FALSE(end);
  });
}

TEST_F(BluezTest, OnlyTheDeviceInterfaceLeavingEndsTheNotificationStream) {
  simulate({"--set", "advertise=present", "--set", "battery=true"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto phone = co_await connected_phone(*session);
    auto notifications = co_await notifying(phone);
    const std::string_view battery = "org.bluez.Battery1";
    // Removing a non-device interface from the phone's object must not end the notification
    // stream; a frame sent afterwards still arrives.
    auto removed = co_await control(*session, "RemoveInterface", battery);
    CO_ASSERT(removed);
    auto sent = co_await control(*session, "Notify", std::string_view("0102"));
    CO_ASSERT(sent);
    auto n = co_await notifications.next();
    CO_ASSERT(n);
    EXPECT_EQ(n->value, (dbus::Bytes{1, 2}));
  });
}

TEST_F(BluezTest, ReportsFailuresWithTheirTexts) {
  // connect_fails makes Connect fail, and services_resolved=false leaves service discovery open,
  // so the short wait ends with NotConnected because the phone was never connected.
  simulate({"--set", "advertise=present", "--set", "connect_fails=true", "--set",
            "services_resolved=false"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto adapter = co_await first_adapter(*session);
    auto phone = adapter.peripheral(kPhone);
    CO_ASSERT(phone);
    auto connected = co_await phone->connect();
    CO_ASSERT(!connected);
    EXPECT_EQ(connected.error().name, "org.bluez.Error.Failed");
    EXPECT_FALSE(connected.error().display().empty());
    auto resolved = co_await phone->discover_services(200ms);
    CO_ASSERT(!resolved);
    EXPECT_EQ(resolved.error().name, bluez::error_name::kNotConnected);
    // Refused ids: one on another adapter, the adapter itself, a bare name that is not an object
    // path, and a path with a trailing slash.
    const std::vector<std::string> bad = {"/org/bluez/hci1/dev_1", "/org/bluez/hci0", "dev_1",
                                          "/org/bluez/hci0/"};
    for (const auto& id : bad) {
      auto lookup = adapter.peripheral(id);
      CO_ASSERT(!lookup);
      EXPECT_EQ(lookup.error().name, bluez::error_name::kUnknownPeripheral);
    }
  });
}

TEST_F(BluezTest, ServiceDiscoveryThatNeverCompletesTimesOut) {
  // The phone connects, but its services never resolve, so the wait ends after 300 ms with the
  // timeout error.
  simulate({"--set", "advertise=present", "--set", "services_resolved=false"});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto phone = co_await connected_phone(*session);
    auto resolved = co_await phone.discover_services(300ms);
    CO_ASSERT(!resolved);
    EXPECT_EQ(resolved.error().name, bluez::error_name::kTimeout);
  });
}

TEST_F(BluezTest, NoAdapterGivesAnEmptyList) {
  test_support::TempDir dir;
  const auto config = dir.path() / "config.json";
  {
    std::FILE* f = std::fopen(config.c_str(), "w");
    // With the adapter absent from the simulator, adapters returns success with an empty list, not
    // an error.
    std::fputs(R"({"adapter": {"present": false}})", f);
    std::fclose(f);
  }
  simulate({"--config", config.string()});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    auto adapters = co_await session->adapters();
    CO_ASSERT(adapters);
    EXPECT_TRUE(adapters->empty());
  });
}

// What a search watches besides devices: an adapter switched off, and bluetoothd going.
TEST_F(BluezTest, ReportsAnAdapterSwitchedOffAndBluetoothdGoing) {
  simulate({});
  run_async([&]() -> awaitable<void> {
    auto session = co_await open();
    EXPECT_EQ((co_await session->bluez_present()).value_or(false), true);
    auto owners = co_await session->bluez_owner_changes();
    CO_ASSERT(owners);
    auto events = co_await session->events();
    CO_ASSERT(events);

    // Switches the adapter off directly through the Properties interface, as another program
    // would.
    auto off = dbus::Message::method_call("org.bluez", "/org/bluez/hci0",
                                          "org.freedesktop.DBus.Properties", "Set")
                   .value();
    EXPECT_TRUE(off.append("org.bluez.Adapter1", "Powered", dbus::Variant(false)));
    CO_ASSERT(co_await session->connection().call(std::move(off), kDeadline));
    std::optional<bluez::AdapterEvent> changed;
    // Events before the adapter change are skipped; an ended stream leaves changed empty and fails
    // the assertion below.
    while (auto e = co_await events->next()) {
      if (e->kind == bluez::AdapterEvent::Kind::AdapterChanged) {
        changed = std::move(*e);
        break;
      }
    }
    CO_ASSERT(changed);
    EXPECT_EQ(changed->path, "/org/bluez/hci0");
    EXPECT_EQ(changed->powered, false);
    auto adapters = co_await session->adapters();
    CO_ASSERT(adapters && adapters->size() == 1);
    EXPECT_FALSE(adapters->front().powered());

    // Stopping the simulator releases BlueZ's bus name, which sends NameOwnerChanged with an empty
    // new owner and ends the events subscription.
    simulator_.reset();
    auto change = co_await owners->next();
    CO_ASSERT(change);
    auto read = change->read<std::string, std::string, std::string>();
    CO_ASSERT(read);
    EXPECT_EQ(std::get<0>(*read), "org.bluez");
    EXPECT_EQ(std::get<2>(*read), "");
    EXPECT_FALSE(co_await events->next()) << "the events of a bluetoothd that went end";
    // value_or(true) makes a failed call fail the check as well, instead of passing it as a false
    // result.
    EXPECT_EQ((co_await session->bluez_present()).value_or(true), false);
  });
}

TEST(UuidTest, ComparesCaseInsensitively) {
  EXPECT_TRUE(bluez::same_uuid(kService, "6A4E3200-667B-11E3-949A-0800200C9A66"));
  EXPECT_FALSE(bluez::same_uuid(kService, kRx));
  // Fails on length alone: the short string is only the UUID's first eight characters.
  EXPECT_FALSE(bluez::same_uuid(kService, "6a4e3200"));
}

}  // namespace
