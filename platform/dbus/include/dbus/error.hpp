#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dbus {

// A D-Bus error: its dotted name and its human-readable message. Error replies from peers keep
// the peer's name and message; failures of our own layer use the names below.
struct Error {
  std::string name;
  std::string message;

  // "name: message", or the name alone when there is no message.
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string_view name, std::string message) {
  return std::unexpected(Error{std::string(name), std::move(message)});
}

namespace error_name {
// The connection is closed (by us, by the bus, or because the bus went away).
inline constexpr std::string_view kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
// An argument did not have the expected type, or a value cannot be sent (invalid UTF-8...).
inline constexpr std::string_view kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// The reply did not arrive within the call's timeout.
inline constexpr std::string_view kNoReply = "org.freedesktop.DBus.Error.NoReply";
// libdbus could not allocate memory.
inline constexpr std::string_view kNoMemory = "org.freedesktop.DBus.Error.NoMemory";
// The well-known name a subscription listens to changed hands while it was being made.
inline constexpr std::string_view kOwnerChanged = "vemri.dbus.Error.OwnerChanged";
// The caller cancelled the operation.
inline constexpr std::string_view kCancelled = "vemri.dbus.Error.Cancelled";
}  // namespace error_name

}  // namespace dbus
