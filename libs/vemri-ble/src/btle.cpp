#include "vemri_ble/btle.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "async/timeout.hpp"
#include "log/log.hpp"
#include "vemri_protocol/framing.hpp"

namespace vemri_ble::btle {

namespace asio = boost::asio;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;

namespace {

constexpr std::string_view kTarget = "vemri_ble::btle";
// The smallest ATT MTU of Bluetooth LE, for a link whose MTU cannot be read.
constexpr std::uint16_t kMinimumMtu = 23;
// Room left below the negotiated MTU in every frame written to the phone. bluetoothd 5.66
// sends writes over its enhanced ATT bearer (an L2CAP credit-based channel), and there a write
// whose ATT PDU is longer than the MTU less 4 (the size of an L2CAP header) never reaches the
// peripheral although the D-Bus call succeeds: with MTU 517, values of 511 to 514 bytes are
// lost, 510 arrive. A smaller frame is always safe for the peer.
constexpr std::uint16_t kWriteRoom = 4;

std::size_t write_fragment_limit(std::uint16_t mtu) {
  return vemri_protocol::framing::fragment_size_for_mtu(mtu > kWriteRoom ? mtu - kWriteRoom : 0);
}

using Clock = std::chrono::steady_clock;

// The first event naming a peripheral outside the skip set that the filtered scan reported or
// whose services hold ours; none when the event stream ends. For a device bluetoothd knows,
// the services are its GATT cache and may lack ours although the device advertises it: the
// characteristics checked after connecting decide.
asio::awaitable<std::optional<bluez::Peripheral>> first_candidate(const bluez::Adapter& adapter,
                                                                  bluez::AdapterEvents& events,
                                                                  const SkipSet& skip) {
  const auto service = uuid_text(SERVICE_UUID);
  while (auto event = co_await events.next()) {
    if (event->kind == bluez::AdapterEvent::Kind::Other) continue;
    if (skip.contains(event->peripheral_id)) continue;
    auto peripheral = adapter.peripheral(event->peripheral_id);
    if (!peripheral) continue;
    auto properties = co_await peripheral->properties();
    if (properties && (event->advertised || properties->has_service(service)))
      co_return std::move(*peripheral);
  }
  co_return std::nullopt;
}

// Opens a Bluetooth session of its own and takes its first adapter.
asio::awaitable<Result<bluez::Adapter>> first_adapter() {
  auto session = co_await bluez::Session::open();
  if (!session) co_return fail(Error::protocol("cannot initialise bluetooth"));
  auto adapters = co_await (*session)->adapters();
  if (!adapters) co_return fail(Error::protocol("cannot enumerate bluetooth adapters"));
  if (adapters->empty()) co_return fail(Error::protocol("no bluetooth adapter"));
  co_return std::move(adapters->front());
}

// Rounds and connects until a connect succeeds or the window that began at `start` is over;
// peripherals that fail to connect join the skip set.
asio::awaitable<Result<bluez::Peripheral>> search(const bluez::Adapter& adapter, SkipSet& skip,
                                                  Clock::time_point start, Duration window,
                                                  const SearchTimings& timings) {
  while (Clock::now() - start < window) {
    auto found = co_await discover(adapter, skip, window);
    if (!found) {
      // Nothing found: the next round at once. No scan at all (the adapter is off,
      // bluetoothd is gone): retrying at once would only spin.
      if (found.error().is(Error::Kind::Protocol)) co_await async::sleep(timings.scan_retry_pause);
      continue;
    }

    auto connected = co_await async::with_timeout(timings.connect_limit, found->connect());
    if (connected && *connected) co_return std::move(*found);
    if (!connected) {
      logging::debug(kTarget, "connect timed out; likely a rotated address",
                     {{"peripheral", found->id()}});
    } else {
      logging::debug(kTarget, "connect failed; trying another",
                     {{"peripheral", found->id()}, {"error", connected->error().display()}});
    }
    skip.insert(found->id());
    co_await found->disconnect();  // its outcome changes nothing
  }
  co_return fail(Error::phone_unavailable());
}

std::optional<bluez::Characteristic> find_characteristic(
    const std::vector<bluez::Characteristic>& characteristics, const Uuid& uuid) {
  const auto text = uuid_text(uuid);
  auto it = std::ranges::find_if(characteristics, [&](const bluez::Characteristic& c) {
    return bluez::same_uuid(c.uuid, text);
  });
  if (it == characteristics.end()) return std::nullopt;
  return *it;
}

asio::awaitable<bool> discover_services(const bluez::Peripheral& peripheral,
                                        const SearchTimings& timings) {
  for (int attempt = 0; attempt < timings.discovery_tries; ++attempt) {
    auto resolved = co_await peripheral.discover_services(timings.discovery_wait);
    if (resolved) co_return true;
    co_await async::sleep(timings.discovery_pause);
  }
  co_return false;
}

}  // namespace

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[uuid[i] >> 4]);
    text.push_back(kHex[uuid[i] & 0x0f]);
  }
  return text;
}

asio::awaitable<Result<bluez::Peripheral>> discover(const bluez::Adapter& adapter,
                                                    const SkipSet& skip, Duration wait) {
  auto events = co_await adapter.events();
  if (!events) co_return fail(Error::protocol("cannot open the bluetooth event stream"));
  std::vector<std::string> filter{uuid_text(SERVICE_UUID)};
  auto scanning = co_await adapter.start_scan(std::move(filter));
  if (!scanning) co_return fail(Error::protocol("cannot start scanning"));
  // A phone that is still connected (left so by the pairing command, or by a daemon that
  // ended) has stopped advertising, and its app still holds the state of that old link. It is
  // disconnected, so that it advertises again and the link starts afresh; the change of its
  // Connected property is itself an event of this round.
  if (auto connected = co_await adapter.connected_with_service(uuid_text(SERVICE_UUID))) {
    for (const auto& id : *connected) {
      if (skip.contains(id)) continue;
      if (auto peripheral = adapter.peripheral(id)) {
        logging::debug(kTarget, "phone still connected from before; connecting afresh",
                       {{"peripheral", id}});
        co_await peripheral->disconnect();  // its outcome changes nothing
      }
    }
  }

  auto found = co_await async::with_timeout(wait, first_candidate(adapter, *events, skip));
  co_await adapter.stop_scan();  // its outcome changes nothing
  if (!found || !*found) co_return fail(Error::phone_unavailable());
  co_return std::move(**found);
}

asio::awaitable<Result<std::shared_ptr<BleTransport>>> BleTransport::connect_excluding(
    Duration window, std::span<const std::string> excluded, SearchTimings timings) {
  auto adapter = co_await first_adapter();
  if (!adapter) co_return fail(adapter.error());
  SkipSet skip(excluded.begin(), excluded.end());
  const auto start = Clock::now();
  for (;;) {
    auto peripheral = co_await search(*adapter, skip, start, window, timings);
    if (!peripheral) co_return fail(peripheral.error());

    // From here on a failure gives the phone up without disconnecting it: the caller decides.
    const bool discovered = co_await discover_services(*peripheral, timings);
    if (!discovered) co_return fail(Error::protocol("characteristic discovery failed"));
    auto characteristics = co_await peripheral->characteristics();
    if (!characteristics) co_return fail(Error::protocol("characteristic discovery failed"));
    auto rx = find_characteristic(*characteristics, RX_UUID);
    auto tx = find_characteristic(*characteristics, TX_UUID);
    if (!rx || !tx) {
      // Some other peripheral the scan reported: let it go and search on.
      logging::debug(kTarget, "not a Vemri phone; trying another",
                     {{"peripheral", peripheral->id()},
                      {"error", !rx ? "phone is missing the Vemri RX characteristic"
                                    : "phone is missing the Vemri TX characteristic"}});
      skip.insert(peripheral->id());
      co_await peripheral->disconnect();  // its outcome changes nothing
      continue;
    }
    auto subscribed = co_await peripheral->subscribe(*tx);
    if (!subscribed) co_return fail(Error::protocol("cannot subscribe to notifications"));
    auto notifications = co_await peripheral->notifications();
    if (!notifications) co_return fail(Error::protocol("cannot open the notification stream"));

    const auto mtu = co_await peripheral->mtu(*rx);
    const auto fragment_limit = write_fragment_limit(mtu.value_or(kMinimumMtu));
    std::string peer_id = peripheral->id();
    co_return std::make_shared<BleTransport>(Private{}, std::move(peer_id), std::move(*peripheral),
                                             std::move(*rx), std::move(*notifications),
                                             fragment_limit);
  }
}

BleTransport::BleTransport(Private, std::string peer_id, bluez::Peripheral peripheral,
                           bluez::Characteristic rx, bluez::Notifications notifications,
                           std::size_t fragment_limit)
    : peer_id_(std::move(peer_id)),
      peripheral_(std::move(peripheral)),
      rx_characteristic_(std::move(rx)),
      notifications_(std::move(notifications)),
      fragment_limit_(fragment_limit) {}

asio::awaitable<void> BleTransport::disconnect() { co_await peripheral_.disconnect(); }

asio::awaitable<Status> BleTransport::send(Bytes frame) {
  // The library's error says nothing the caller could act on beyond "the phone is gone".
  auto written = co_await peripheral_.write_without_response(rx_characteristic_, frame);
  if (!written) co_return fail(Error::phone_unavailable());
  co_return Status{};
}

asio::awaitable<Result<Bytes>> BleTransport::recv() {
  // Each notification reaches exactly one receiver.
  auto guard = co_await notifications_mutex_.lock();
  auto notification = co_await notifications_.next();
  if (!notification) co_return fail(Error::phone_unavailable());
  co_return std::move(notification->value);
}

}  // namespace vemri_ble::btle
