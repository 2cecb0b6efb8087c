/*
 * Wraps a system D-Bus connection to BlueZ: Session opens the connection, reads the managed object
 * tree into Adapter handles and device property maps, and asks the bus driver whether BlueZ's bus
 * name has an owner. Adapter and AdapterEvents each hold a shared_ptr to the Session, so the
 * connection outlives the Session handle for as long as any of them exists. Adapter sets up and
 * runs discovery and checks object paths before making Peripheral handles. AdapterEvents reads one
 * signal subscription and sorts each signal into an AdapterEvent through classify.
 */
#include "bluez/session.hpp"

#include <algorithm>
#include <cctype>

#include "bluez/peripheral.hpp"
#include "bus.hpp"

namespace bluez {

// Compares byte by byte after lowercasing, so only ASCII case is ignored; std::ranges::equal also
// fails on differing lengths, so a full UUID never equals its first eight characters. The casts to
// unsigned char keep std::tolower defined for bytes above 0x7f.
bool same_uuid(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// --- Session ---

asio::awaitable<Result<std::shared_ptr<Session>>> Session::open() {
  // Session is built only here, inside a shared_ptr, because adapters and events call
  // shared_from_this, which needs an owning shared_ptr to exist.
  auto connection = co_await dbus::Connection::open_system();
  if (!connection) co_return std::unexpected(connection.error());
  co_return std::make_shared<Session>(Key{}, std::move(*connection));
}

Session::Session(Key, std::shared_ptr<dbus::Connection> connection)
    : connection_(std::move(connection)) {}

asio::awaitable<Result<std::vector<Adapter>>> Session::adapters() {
  // Each call fetches the whole object tree anew, so the list reflects BlueZ at the time of the
  // call, not at session open.
  auto objects = co_await bus::managed_objects(*connection_);
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<Adapter> adapters;
  // ManagedObjects is ordered by path already.
  for (const auto& [path, interfaces] : *objects) {
    const auto adapter = interfaces.find(bus::kAdapter);
    if (adapter == interfaces.end()) continue;
    // An adapter whose Powered property is missing or not a bool is reported as off.
    const bool powered = bus::bool_property(adapter->second, "Powered").value_or(false);
    // Each Adapter keeps the Session alive, and through it the connection.
    adapters.push_back(Adapter(shared_from_this(), path.value, powered));
  }
  co_return adapters;
}

asio::awaitable<Result<std::map<std::string, PeripheralProperties>>> Session::devices() {
  auto objects = co_await bus::managed_objects(*connection_);
  if (!objects) co_return std::unexpected(objects.error());
  std::map<std::string, PeripheralProperties> devices;
  for (const auto& [path, interfaces] : *objects) {
    // Only objects with the device interface count; the map key is the object path, which later
    // serves as a peripheral id.
    const auto device = interfaces.find(bus::kDevice);
    if (device != interfaces.end())
      devices.emplace(path.value, peripheral_properties(device->second));
  }
  co_return devices;
}

asio::awaitable<Result<AdapterEvents>> Session::events() {
  // One subscription covers objects appearing and disappearing and property changes under
  // /org/bluez, so classify receives all three signal kinds from the same stream.
  std::vector<dbus::MatchRule> rules = {bus::object_manager("InterfacesAdded"),
                                        bus::object_manager("InterfacesRemoved"),
                                        bus::properties_changed("/org/bluez")};
  auto subscription = co_await connection_->subscribe(std::move(rules));
  if (!subscription) co_return std::unexpected(subscription.error());
  co_return AdapterEvents(shared_from_this(), std::move(*subscription));
}

asio::awaitable<Result<bool>> Session::bluez_present() {
  // Asks the bus driver NameHasOwner for BlueZ's service name; a true reply means a bluetoothd
  // currently holds the name. Each failing step returns its own error instead of a false result.
  auto call = dbus::Message::method_call(bus::kBusDriver, "/org/freedesktop/DBus", bus::kBusDriver,
                                         "NameHasOwner");
  if (!call) co_return std::unexpected(call.error());
  if (auto s = call->append(bus::kService); !s) co_return std::unexpected(s.error());
  auto reply = co_await connection_->call(std::move(*call), dbus::kBusDriverDeadline);
  if (!reply) co_return std::unexpected(reply.error());
  auto present = reply->read<bool>();
  if (!present) co_return std::unexpected(present.error());
  co_return std::get<0>(*present);
}

asio::awaitable<Result<dbus::Subscription>> Session::bluez_owner_changes() {
  // arg0 limits the match to owner changes of BlueZ's name; the signal then carries the name, the
  // old owner and the new owner, and the new owner is empty when the name is released.
  std::vector<dbus::MatchRule> rules = {{.sender = std::string(bus::kBusDriver),
                                         .interface = std::string(bus::kBusDriver),
                                         .member = "NameOwnerChanged",
                                         .path = "/org/freedesktop/DBus",
                                         .arg0 = std::string(bus::kService)}};
  co_return co_await connection_->subscribe(std::move(rules));
}

// --- Adapter ---

Adapter::Adapter(std::shared_ptr<Session> session, std::string path, bool powered)
    : session_(std::move(session)), path_(std::move(path)), powered_(powered) {}

asio::awaitable<Status> Adapter::start_scan(std::vector<std::string> service_uuids) const {
  // The filter is limited to LE transport and to the given service UUIDs.
  const dbus::PropertyMap filter = {{"UUIDs", dbus::Variant(std::move(service_uuids))},
                                    {"Transport", dbus::Variant("le")}};
  auto& connection = session_->connection();
  // The filter is set before discovery starts, so the discovery it starts runs filtered; if the
  // filter is refused, its error is returned and discovery is never started.
  if (auto s = co_await bus::invoke(connection, deadline::kScan, path_, bus::kAdapter,
                                    "SetDiscoveryFilter", filter);
      !s)
    co_return s;
  co_return co_await bus::invoke(connection, deadline::kScan, path_, bus::kAdapter,
                                 "StartDiscovery");
}

asio::awaitable<Status> Adapter::stop_scan() const {
  co_return co_await bus::invoke(session_->connection(), deadline::kScan, path_, bus::kAdapter,
                                 "StopDiscovery");
}

Result<Peripheral> Adapter::peripheral(std::string_view id) const {
  // A purely local check, with no bus call: the id must lie below this adapter's path and be a
  // valid D-Bus object path, so "/org/bluez/hci1/dev_1", "dev_1" and "/org/bluez/hci0/" are all
  // refused.
  if (!bus::below(id, path_) || !dbus_validate_path(std::string(id).c_str(), nullptr))
    return dbus::fail(error_name::kUnknownPeripheral,
                      "not a device of " + path_ + ": " + std::string(id));
  return Peripheral(session_, std::string(id));
}

// --- AdapterEvents ---

AdapterEvents::AdapterEvents(std::shared_ptr<Session> session, dbus::Subscription subscription)
    : session_(std::move(session)), subscription_(std::move(subscription)) {}

namespace {

// An object directly below /org/bluez: an adapter's path.
bool is_adapter_path(std::string_view path) {
  // "/org/bluez/" is 11 characters, so for "/org/bluez/hci0" the search from index 11 finds no
  // slash and the path counts as an adapter, while "/org/bluez/hci0/dev_X" has a slash at index 15
  // and does not.
  return bus::below(path, "/org/bluez") &&
         path.find('/', std::string_view("/org/bluez/").size()) == std::string_view::npos;
}

// Turns one subscription signal into an event; a signal whose arguments cannot be read, or which
// concerns neither an adapter nor a device, becomes Kind::Other rather than an error.
AdapterEvent classify(const dbus::Message& signal) {
  const AdapterEvent other{.kind = AdapterEvent::Kind::Other};
  if (signal.member() == "InterfacesAdded" || signal.member() == "InterfacesRemoved") {
    const bool added = signal.member() == "InterfacesAdded";
    std::string path;
    bool adapter = false;
    bool device = false;
    std::optional<PeripheralProperties> properties;
    if (added) {
      auto read = signal.read<dbus::ObjectPath, dbus::InterfaceMap>();
      if (!read) return other;
      path = std::get<0>(*read).value;
      const auto& interfaces = std::get<1>(*read);
      adapter = interfaces.contains(bus::kAdapter);
      if (auto d = interfaces.find(bus::kDevice); d != interfaces.end()) {
        device = true;
        properties = peripheral_properties(d->second);
      }
    } else {
      // A removal lists only interface names, so device stays false and a removed device becomes
      // Kind::Other; only a removed adapter is reported.
      auto read = signal.read<dbus::ObjectPath, std::vector<std::string>>();
      if (!read) return other;
      path = std::get<0>(*read).value;
      adapter = std::ranges::find(std::get<1>(*read), bus::kAdapter) != std::get<1>(*read).end();
    }
    if (adapter && is_adapter_path(path))
      return {.kind = added ? AdapterEvent::Kind::AdapterAdded : AdapterEvent::Kind::AdapterRemoved,
              .path = std::move(path)};
    // An added device is taken as seen in an advertisement, and its UUIDs come from the properties
    // read above, which are always set when device is true.
    if (device && bus::below(path, "/org/bluez"))
      return {.kind = AdapterEvent::Kind::DeviceDiscovered,
              .path = std::move(path),
              .advertised = true,
              .uuids = std::move(properties->uuids)};
    return other;
  }
  // Any other member is read as PropertiesChanged, with the interface name first and the changed
  // properties second; the object path comes from the message header.
  auto changed = signal.read<std::string, dbus::PropertyMap>();
  if (!changed) return other;
  const auto& [interface, properties] = *changed;
  const std::string path(signal.path());
  if (interface == bus::kAdapter && is_adapter_path(path)) {
    return {.kind = AdapterEvent::Kind::AdapterChanged,
            .path = path,
            .powered = bus::bool_property(properties, "Powered")};
  }
  if (interface != bus::kDevice || !bus::below(path, "/org/bluez")) return other;
  AdapterEvent event{.kind = AdapterEvent::Kind::DeviceUpdated,
                     .path = path,
                     .advertised = properties.contains("RSSI")};
  if (auto u = properties.find("UUIDs"); u != properties.end())
    if (const auto* uuids = u->second.get_if<std::vector<std::string>>()) event.uuids = *uuids;
  return event;
}

}  // namespace

asio::awaitable<std::optional<AdapterEvent>> AdapterEvents::next() {
  // An empty result means the subscription has ended, for example when bluetoothd leaves the bus,
  // and is passed on to the caller as nullopt.
  auto signal = co_await subscription_.next();
  if (!signal) co_return std::nullopt;
  co_return classify(*signal);
}

}  // namespace bluez
