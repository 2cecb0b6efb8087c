#include "bluez/session.hpp"

#include <algorithm>
#include <cctype>

#include "bluez/peripheral.hpp"
#include "bus.hpp"

namespace bluez {

bool same_uuid(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// --- Session ---

asio::awaitable<Result<std::shared_ptr<Session>>> Session::open() {
  auto connection = co_await dbus::Connection::open_system();
  if (!connection) co_return std::unexpected(connection.error());
  co_return std::make_shared<Session>(Key{}, std::move(*connection));
}

Session::Session(Key, std::shared_ptr<dbus::Connection> connection)
    : connection_(std::move(connection)) {}

asio::awaitable<Result<std::vector<Adapter>>> Session::adapters() {
  auto objects = co_await bus::managed_objects(*connection_);
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<Adapter> adapters;
  // ManagedObjects is ordered by path already.
  for (const auto& [path, interfaces] : *objects) {
    if (interfaces.contains(bus::kAdapter))
      adapters.push_back(Adapter(shared_from_this(), path.value));
  }
  co_return adapters;
}

// --- Adapter ---

Adapter::Adapter(std::shared_ptr<Session> session, std::string path)
    : session_(std::move(session)), path_(std::move(path)) {}

asio::awaitable<Result<AdapterEvents>> Adapter::events() const {
  std::vector<dbus::MatchRule> rules = {bus::object_manager("InterfacesAdded"),
                                        bus::properties_changed(path_)};
  auto subscription = co_await session_->connection().subscribe(std::move(rules));
  if (!subscription) co_return std::unexpected(subscription.error());
  co_return AdapterEvents(session_, path_, std::move(*subscription));
}

asio::awaitable<Status> Adapter::start_scan(std::vector<std::string> service_uuids) const {
  const dbus::PropertyMap filter = {{"UUIDs", dbus::Variant(std::move(service_uuids))},
                                    {"Transport", dbus::Variant("le")}};
  auto& connection = session_->connection();
  if (auto s = co_await bus::invoke(connection, path_, bus::kAdapter, "SetDiscoveryFilter", filter);
      !s)
    co_return s;
  co_return co_await bus::invoke(connection, path_, bus::kAdapter, "StartDiscovery");
}

asio::awaitable<Status> Adapter::stop_scan() const {
  co_return co_await bus::invoke(session_->connection(), path_, bus::kAdapter, "StopDiscovery");
}

asio::awaitable<Result<std::vector<std::string>>> Adapter::connected_with_service(
    std::string_view uuid) const {
  auto objects = co_await bus::managed_objects(session_->connection());
  if (!objects) co_return std::unexpected(objects.error());
  std::vector<std::string> ids;
  for (const auto& [path, interfaces] : *objects) {
    const auto device = interfaces.find(bus::kDevice);
    if (device == interfaces.end() || !bus::below(path.value, path_)) continue;
    const auto properties = peripheral_properties(device->second);
    if (properties.connected && properties.has_service(uuid)) ids.push_back(path.value);
  }
  co_return ids;
}

Result<Peripheral> Adapter::peripheral(std::string_view id) const {
  if (!bus::below(id, path_) || !dbus_validate_path(std::string(id).c_str(), nullptr))
    return dbus::fail(error_name::kUnknownPeripheral,
                      "not a device of " + path_ + ": " + std::string(id));
  return Peripheral(session_, std::string(id));
}

// --- AdapterEvents ---

AdapterEvents::AdapterEvents(std::shared_ptr<Session> session, std::string adapter_path,
                             dbus::Subscription subscription)
    : session_(std::move(session)),
      adapter_path_(std::move(adapter_path)),
      subscription_(std::move(subscription)) {}

namespace {

AdapterEvent classify(const dbus::Message& signal, std::string_view adapter_path) {
  AdapterEvent other{AdapterEvent::Kind::Other, {}};
  if (signal.member() == "InterfacesAdded") {
    auto added = signal.read<dbus::ObjectPath, dbus::InterfaceMap>();
    if (!added) return other;
    const auto& [path, interfaces] = *added;
    if (!bus::below(path.value, adapter_path) || !interfaces.contains(bus::kDevice)) return other;
    return {AdapterEvent::Kind::DeviceDiscovered, path.value, true};
  }
  auto changed = signal.read<std::string, dbus::PropertyMap>();
  if (!changed || std::get<0>(*changed) != bus::kDevice || !bus::below(signal.path(), adapter_path))
    return other;
  return {AdapterEvent::Kind::DeviceUpdated, std::string(signal.path()),
          std::get<1>(*changed).contains("RSSI")};
}

}  // namespace

asio::awaitable<std::optional<AdapterEvent>> AdapterEvents::next() {
  auto signal = co_await subscription_.next();
  if (!signal) co_return std::nullopt;
  co_return classify(*signal, adapter_path_);
}

}  // namespace bluez
