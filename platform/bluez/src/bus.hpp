#pragma once

#include <string>
#include <string_view>

#include "bluez/deadlines.hpp"
#include "dbus/connection.hpp"

// Names and calls of BlueZ's bus interfaces shared by the adapter and peripheral code.
namespace bluez::bus {

namespace asio = boost::asio;

inline constexpr std::string_view kService = "org.bluez";
inline constexpr std::string_view kBusDriver = "org.freedesktop.DBus";
inline constexpr std::string_view kAdapter = "org.bluez.Adapter1";
inline constexpr std::string_view kDevice = "org.bluez.Device1";
inline constexpr std::string_view kGattService = "org.bluez.GattService1";
inline constexpr std::string_view kGattCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr std::string_view kGattDescriptor = "org.bluez.GattDescriptor1";
inline constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";
inline constexpr std::string_view kObjectManager = "org.freedesktop.DBus.ObjectManager";

// Whether path names an object strictly below parent.
bool below(std::string_view path, std::string_view parent);

// A call to org.bluez with its deadline (one of bluez::deadline's); the arguments are appended
// in order. Pass names, views and numbers: GCC 12 destroys some class temporaries twice when
// they sit in a co_await expression.
template <typename... Args>
asio::awaitable<dbus::Result<dbus::Message>> call(dbus::Connection& connection,
                                                  std::chrono::milliseconds deadline,
                                                  std::string_view path, std::string_view interface,
                                                  std::string_view member, Args... args) {
  auto message = dbus::Message::method_call(kService, path, interface, member);
  if (!message) co_return std::unexpected(message.error());
  if (auto s = message->append(args...); !s) co_return std::unexpected(s.error());
  co_return co_await connection.call(std::move(*message), deadline);
}

// A call whose reply carries nothing we need.
template <typename... Args>
asio::awaitable<dbus::Status> invoke(dbus::Connection& connection,
                                     std::chrono::milliseconds deadline, std::string_view path,
                                     std::string_view interface, std::string_view member,
                                     Args... args) {
  auto reply = co_await call(connection, deadline, path, interface, member, args...);
  if (!reply) co_return std::unexpected(reply.error());
  co_return dbus::Status{};
}

// ObjectManager.GetManagedObjects() of org.bluez.
asio::awaitable<dbus::Result<dbus::ManagedObjects>> managed_objects(dbus::Connection& connection);

// Properties.Get(interface, name) of one object.
asio::awaitable<dbus::Result<dbus::Variant>> get_property(dbus::Connection& connection,
                                                          std::string_view path,
                                                          std::string_view interface,
                                                          std::string_view name);

// Properties.GetAll(interface) of one object.
asio::awaitable<dbus::Result<dbus::PropertyMap>> get_all(dbus::Connection& connection,
                                                         std::string_view path,
                                                         std::string_view interface);

// The string property `name`, or none when absent or of another type.
std::optional<std::string> string_property(const dbus::PropertyMap& properties,
                                           std::string_view name);

// The bool property `name`, or none when absent or of another type.
std::optional<bool> bool_property(const dbus::PropertyMap& properties, std::string_view name);

// The rule for PropertiesChanged of org.bluez's objects at or below path_namespace.
dbus::MatchRule properties_changed(std::string path_namespace);
// The rule for one ObjectManager signal of org.bluez ("InterfacesAdded", "InterfacesRemoved").
dbus::MatchRule object_manager(std::string member);

}  // namespace bluez::bus
