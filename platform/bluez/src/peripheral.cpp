/*
 * Carries out a peripheral's BlueZ calls over the session's connection and turns its signals into
 * a stream of notifications. Most methods make one call, each with the deadline for its kind of
 * call. discover_services and notifications subscribe to the device's signals before reading its
 * current state, so no change falls between the read and the wait. characteristics and
 * notifications both walk GetManagedObjects for objects below the device path. Notifications::next
 * then filters one subscription's signals into value changes, ending on disconnection or on the
 * removal of the device or of a characteristic it knows.
 */
#include "bluez/peripheral.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus.hpp"

namespace bluez {

namespace {

// Null when the property is missing or holds another type; the pointer points into properties and
// is valid only while the map lives.
template <typename T>
const T* property(const dbus::PropertyMap& properties, std::string_view name) {
  auto it = properties.find(name);
  return it == properties.end() ? nullptr : it->second.get_if<T>();
}

// A PropertiesChanged signal: (interface, changed properties).
std::optional<std::pair<std::string, dbus::PropertyMap>> changes(const dbus::Message& signal) {
  // Any other signal, or one whose first two arguments do not decode, gives none, and callers skip
  // it.
  if (signal.member() != "PropertiesChanged") return std::nullopt;
  auto read = signal.read<std::string, dbus::PropertyMap>();
  if (!read) return std::nullopt;
  return std::pair{std::move(std::get<0>(*read)), std::move(std::get<1>(*read))};
}

Error not_connected() {
  return Error{std::string(error_name::kNotConnected), "the device is not connected"};
}

// Waits on a PropertiesChanged stream of the device until ServicesResolved turns true.
asio::awaitable<Status> await_resolved(dbus::Subscription& subscription) {
  // ServicesResolved is checked before Connected, so a signal that carries both true resolution
  // and Connected false counts as success.
  while (auto signal = co_await subscription.next()) {
    auto changed = changes(*signal);
    if (!changed || changed->first != bus::kDevice) continue;
    if (const bool* resolved = property<bool>(changed->second, "ServicesResolved");
        resolved && *resolved)
      co_return Status{};
    if (const bool* connected = property<bool>(changed->second, "Connected");
        connected && !*connected)
      co_return std::unexpected(not_connected());
  }
  // The subscription ran out before either answer came, which is reported as the bus connection
  // having closed.
  co_return dbus::fail(dbus::error_name::kDisconnected, "the bus connection closed");
}

// The timer's error goes into an ignored code, so a cancelled sleep ends without an exception.
asio::awaitable<void> sleep(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

bool PeripheralProperties::has_service(std::string_view uuid) const {
  return std::ranges::any_of(uuids, [&](const std::string& u) { return same_uuid(u, uuid); });
}

Peripheral::Peripheral(std::shared_ptr<Session> session, std::string path)
    : session_(std::move(session)), path_(std::move(path)) {}

// A field is set only when its property is present with the expected type. For example, an RSSI
// that is not an int16 leaves rssi empty, and a missing Connected leaves false.
PeripheralProperties peripheral_properties(const dbus::PropertyMap& all) {
  PeripheralProperties p;
  p.address = bus::string_property(all, "Address");
  p.name = bus::string_property(all, "Name");
  if (const auto* uuids = property<std::vector<std::string>>(all, "UUIDs")) p.uuids = *uuids;
  if (const bool* connected = property<bool>(all, "Connected")) p.connected = *connected;
  if (const bool* resolved = property<bool>(all, "ServicesResolved"))
    p.services_resolved = *resolved;
  if (const auto* rssi = property<std::int16_t>(all, "RSSI")) p.rssi = *rssi;
  return p;
}

asio::awaitable<Result<PeripheralProperties>> Peripheral::properties() const {
  auto all = co_await bus::get_all(session_->connection(), path_, bus::kDevice);
  if (!all) co_return std::unexpected(all.error());
  co_return peripheral_properties(*all);
}

asio::awaitable<Status> Peripheral::connect() const {
  co_return co_await bus::invoke(session_->connection(), deadline::kConnect, path_, bus::kDevice,
                                 "Connect");
}

asio::awaitable<Status> Peripheral::disconnect() const {
  co_return co_await bus::invoke(session_->connection(), deadline::kDisconnect, path_, bus::kDevice,
                                 "Disconnect");
}

asio::awaitable<Status> Peripheral::discover_services(std::chrono::milliseconds limit) const {
  using namespace asio::experimental::awaitable_operators;
  auto& connection = session_->connection();
  // Subscribe first, so that the change cannot fall between the check and the wait.
  std::vector<dbus::MatchRule> rules = {bus::properties_changed(path_)};
  // properties_changed builds a namespace rule; clearing the namespace and setting path narrows
  // the match to the device object alone, leaving out its GATT children.
  rules.front().path_namespace.clear();
  rules.front().path = path_;
  auto subscription = co_await connection.subscribe(std::move(rules));
  if (!subscription) co_return std::unexpected(subscription.error());
  auto now = co_await properties();
  if (!now) co_return std::unexpected(now.error());
  // Resolution is checked before connection, in the same order as await_resolved.
  if (now->services_resolved) co_return Status{};
  if (!now->connected) co_return std::unexpected(not_connected());
  // The first branch to finish wins and the other is cancelled; index 0 holds await_resolved's
  // Status, and index 1 means the timer ran out.
  auto race = await_resolved(*subscription) || sleep(limit);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1)
    co_return dbus::fail(error_name::kTimeout, "services were not resolved in time");
  co_return std::get<0>(outcome);
}

asio::awaitable<Result<std::vector<Characteristic>>> Peripheral::characteristics() const {
  auto objects = co_await bus::managed_objects(session_->connection());
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<Characteristic> out;
  for (const auto& [path, interfaces] : *objects) {
    // Any object at any depth below the device that carries the characteristic interface is taken;
    // services and descriptors lack that interface and are skipped.
    if (!bus::below(path.value, path_)) continue;
    auto it = interfaces.find(bus::kGattCharacteristic);
    if (it == interfaces.end()) continue;
    const auto& props = it->second;
    Characteristic c;
    c.path = path.value;
    // A missing or non-string UUID becomes the empty string rather than an error.
    c.uuid = bus::string_property(props, "UUID").value_or(std::string());
    if (const auto* service = property<dbus::ObjectPath>(props, "Service")) {
      c.service_path = service->value;
      // The service UUID comes from the same snapshot; when Service names an object missing from
      // it, service_path is kept and service_uuid stays empty.
      auto s = objects->find(*service);
      if (s != objects->end()) {
        auto gatt = s->second.find(bus::kGattService);
        if (gatt != s->second.end())
          c.service_uuid = bus::string_property(gatt->second, "UUID").value_or(std::string());
      }
    }
    if (const auto* flags = property<std::vector<std::string>>(props, "Flags")) c.flags = *flags;
    // The descriptors are found by scanning every object again for each characteristic, so the
    // work grows with characteristics times objects.
    for (const auto& [dpath, dinterfaces] : *objects) {
      auto d = dinterfaces.find(bus::kGattDescriptor);
      if (d != dinterfaces.end() && bus::below(dpath.value, c.path))
        c.descriptors.push_back(
            {dpath.value, bus::string_property(d->second, "UUID").value_or(std::string())});
    }
    out.push_back(std::move(c));
  }
  co_return out;
}

asio::awaitable<Status> Peripheral::subscribe(const Characteristic& characteristic) const {
  co_return co_await bus::invoke(session_->connection(), deadline::kSubscribe, characteristic.path,
                                 bus::kGattCharacteristic, "StartNotify");
}

asio::awaitable<Result<Notifications>> Peripheral::notifications() const {
  auto& connection = session_->connection();
  // One subscription carries both the device subtree's PropertiesChanged and every
  // InterfacesRemoved from org.bluez; next() tells them apart by member.
  std::vector<dbus::MatchRule> rules = {bus::properties_changed(path_),
                                        bus::object_manager("InterfacesRemoved")};
  auto subscription = co_await connection.subscribe(std::move(rules));
  if (!subscription) co_return std::unexpected(subscription.error());
  // The UUID map is built after subscribing; next() looks up characteristics that appear later.
  auto objects = co_await bus::managed_objects(connection);
  if (!objects) co_return std::unexpected(objects.error());
  std::map<std::string, std::string> uuids;
  for (const auto& [path, interfaces] : *objects) {
    auto it = interfaces.find(bus::kGattCharacteristic);
    if (it != interfaces.end() && bus::below(path.value, path_))
      uuids.emplace(path.value, bus::string_property(it->second, "UUID").value_or(std::string()));
  }
  co_return Notifications(session_, path_, std::move(*subscription), std::move(uuids));
}

asio::awaitable<Status> Peripheral::write_without_response(
    const Characteristic& characteristic, std::span<const std::uint8_t> value) const {
  const dbus::PropertyMap options = {{"type", dbus::Variant("command")}};
  co_return co_await bus::invoke(session_->connection(), deadline::kWrite, characteristic.path,
                                 bus::kGattCharacteristic, "WriteValue", value, options);
}

asio::awaitable<Result<AcquiredWrite>> Peripheral::acquire_write(
    const Characteristic& characteristic) const {
  // The empty dictionary is still sent, because AcquireWrite takes an options argument.
  const dbus::PropertyMap options;
  auto reply = co_await bus::call(session_->connection(), deadline::kAcquire, characteristic.path,
                                  bus::kGattCharacteristic, "AcquireWrite", options);
  if (!reply) co_return std::unexpected(reply.error());
  // The reply must decode as a descriptor then a uint16 MTU; otherwise the read's error is
  // returned.
  auto read = reply->read<dbus::UnixFd, std::uint16_t>();
  if (!read) co_return std::unexpected(read.error());
  AcquiredWrite acquired{std::move(std::get<0>(*read)), std::get<1>(*read)};
  co_return acquired;
}

asio::awaitable<Result<std::uint16_t>> Peripheral::mtu(const Characteristic& characteristic) const {
  auto value = co_await bus::get_property(session_->connection(), characteristic.path,
                                          bus::kGattCharacteristic, "MTU");
  if (!value) co_return std::unexpected(value.error());
  // A value of any other type becomes an InvalidArgs error that names the signature received.
  if (const auto* mtu = value->get_if<std::uint16_t>()) co_return *mtu;
  co_return dbus::fail(dbus::error_name::kInvalidArgs,
                       "MTU is not a uint16: " + value->signature());
}

// --- Notifications ---

Notifications::Notifications(std::shared_ptr<Session> session, std::string device_path,
                             dbus::Subscription subscription,
                             std::map<std::string, std::string> uuids)
    : session_(std::move(session)),
      device_path_(std::move(device_path)),
      subscription_(std::move(subscription)),
      uuids_(std::move(uuids)) {}

asio::awaitable<std::optional<Notification>> Notifications::next() {
  // ended_ keeps the stream finished: once none has been returned, later calls return none at once
  // without touching the subscription.
  while (!ended_) {
    auto signal = co_await subscription_.next();
    // The subscription itself has ended, through end() or the bus going away.
    if (!signal) break;
    if (signal->member() == "InterfacesRemoved") {
      // Other interfaces (a battery service) may leave the device's object while it stays.
      // A characteristic of this stream that leaves (the phone's app stopped serving while
      // the link stays up) will never notify again.
      auto removed = signal->read<dbus::ObjectPath, std::vector<std::string>>();
      if (!removed) continue;
      const auto& [path, interfaces] = *removed;
      const auto lists = [&](std::string_view name) {
        return std::ranges::find(interfaces, name) != interfaces.end();
      };
      // The stream ends only when the device object loses Device1 or a characteristic in uuids_
      // loses GattCharacteristic1. Removing a service object under the device, for example, keeps
      // it open.
      if ((path.value == device_path_ && lists(bus::kDevice)) ||
          (uuids_.contains(path.value) && lists(bus::kGattCharacteristic)))
        break;
      continue;
    }
    auto changed = changes(*signal);
    if (!changed) continue;
    const auto& [interface, properties] = *changed;
    // For the device itself only Connected false matters; its other changes, such as RSSI updates,
    // are skipped.
    if (interface == bus::kDevice && signal->path() == device_path_) {
      if (const bool* connected = property<bool>(properties, "Connected"); connected && !*connected)
        break;
      continue;
    }
    // Only GattCharacteristic1 changes that carry Value become notifications; changes to other
    // properties are skipped.
    const auto* value = property<dbus::Bytes>(properties, "Value");
    if (interface != bus::kGattCharacteristic || !value) continue;
    const std::string path(signal->path());
    auto uuid = uuids_.find(path);
    if (uuid == uuids_.end()) {
      // A characteristic that appeared after the stream opened.
      auto read = co_await bus::get_property(session_->connection(), path, bus::kGattCharacteristic,
                                             "UUID");
      // A failed lookup still records the path with an empty UUID, so the bus is asked at most
      // once for each new path.
      const auto* text = read ? read->get_if<std::string>() : nullptr;
      uuid = uuids_.emplace(path, text ? *text : std::string()).first;
    }
    co_return Notification{uuid->second, *value};
  }
  ended_ = true;
  co_return std::nullopt;
}

}  // namespace bluez
