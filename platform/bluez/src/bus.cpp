/*
 * Holds helpers for reading org.bluez: whether one object path lies below another, the three
 * Properties and ObjectManager reads, typed lookups in a property map, and match rules for their
 * signals. Each read sends one call through call() with the kRead deadline and then decodes the
 * single reply argument. A failure in either step is returned as that step's error.
 */
#include "bus.hpp"

namespace bluez::bus {

// At least one character must follow the slash. With parent /org/bluez/hci0, /org/bluez/hci0/dev_1
// is below, but /org/bluez/hci0 itself, /org/bluez/hci0/ and /org/bluez/hci01 are not.
bool below(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

asio::awaitable<dbus::Result<dbus::ManagedObjects>> managed_objects(dbus::Connection& connection) {
  auto reply = co_await call(connection, deadline::kRead, "/", kObjectManager, "GetManagedObjects");
  if (!reply) co_return std::unexpected(reply.error());
  auto objects = reply->read<dbus::ManagedObjects>();
  if (!objects) co_return std::unexpected(objects.error());
  // read gives a tuple of the decoded arguments, and its first element is the one result.
  co_return std::move(std::get<0>(*objects));
}

asio::awaitable<dbus::Result<dbus::Variant>> get_property(dbus::Connection& connection,
                                                          std::string_view path,
                                                          std::string_view interface,
                                                          std::string_view name) {
  auto reply =
      co_await call(connection, deadline::kRead, path, kProperties, "Get", interface, name);
  if (!reply) co_return std::unexpected(reply.error());
  auto value = reply->read<dbus::Variant>();
  if (!value) co_return std::unexpected(value.error());
  co_return std::move(std::get<0>(*value));
}

asio::awaitable<dbus::Result<dbus::PropertyMap>> get_all(dbus::Connection& connection,
                                                         std::string_view path,
                                                         std::string_view interface) {
  auto reply = co_await call(connection, deadline::kRead, path, kProperties, "GetAll", interface);
  if (!reply) co_return std::unexpected(reply.error());
  auto map = reply->read<dbus::PropertyMap>();
  if (!map) co_return std::unexpected(map.error());
  co_return std::move(std::get<0>(*map));
}

std::optional<std::string> string_property(const dbus::PropertyMap& properties,
                                           std::string_view name) {
  auto it = properties.find(name);
  if (it == properties.end()) return std::nullopt;
  // A property of another type reads as absent, the same as a missing one.
  if (const auto* s = it->second.get_if<std::string>()) return *s;
  return std::nullopt;
}

std::optional<bool> bool_property(const dbus::PropertyMap& properties, std::string_view name) {
  auto it = properties.find(name);
  if (it == properties.end()) return std::nullopt;
  if (const bool* b = it->second.get_if<bool>()) return *b;
  return std::nullopt;
}

// A path_namespace rule matches the object at that path and every object below it, so one rule
// catches a device and its GATT objects.
dbus::MatchRule properties_changed(std::string path_namespace) {
  return {.sender = std::string(kService),
          .interface = std::string(kProperties),
          .member = "PropertiesChanged",
          .path_namespace = std::move(path_namespace)};
}

// Pinned to path "/", where org.bluez's object manager sends these signals; the affected object's
// path travels as an argument.
dbus::MatchRule object_manager(std::string member) {
  return {.sender = std::string(kService),
          .interface = std::string(kObjectManager),
          .member = std::move(member),
          .path = "/"};
}

}  // namespace bluez::bus
