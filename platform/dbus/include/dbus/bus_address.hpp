#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the system bus listens, and noticing that it listens again after it went away.
namespace dbus {

// Where the system bus listens when DBUS_SYSTEM_BUS_ADDRESS does not say: libdbus's default.
inline constexpr std::string_view kDefaultSystemBusAddress =
    "unix:path=/var/run/dbus/system_bus_socket";

// The address of the system bus: DBUS_SYSTEM_BUS_ADDRESS as it is now, else the default.
std::string system_bus_address();

// The address without the guid of any of its entries. A guid names the instance of the bus
// that ran when the address was written down: libdbus refuses any other, and so a bus that
// restarts on the same socket (with a new guid) would never be reached again.
std::string without_guid(std::string_view address);

// The socket file of the address's first entry when that is "unix:path=..."; none for any
// other kind of address (abstract sockets, TCP) or one that does not parse.
std::optional<std::filesystem::path> socket_file(std::string_view address);

// Completes once the socket file of the system bus's address is made (created or moved into
// place: a bus starting), watched with inotify, without polling. Not at once when the file is
// there: a file left behind by a bus that is gone stands there too. For an address without a
// socket file, or a directory that cannot be watched, it completes only when the caller's own
// limit cancels it.
boost::asio::awaitable<void> until_bus_socket_made();

}  // namespace dbus
