#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/connection.hpp"

// The Bluetooth LE central operations over BlueZ's D-Bus interfaces (service org.bluez on the
// system bus). Every handle (adapter, peripheral, stream) shares the session, which keeps the
// bus connection and its I/O task alive while any handle is left.
namespace bluez {

namespace asio = boost::asio;
using dbus::Error;
using dbus::Result;
using dbus::Status;

namespace error_name {
// An identifier that does not name an object below the adapter.
inline constexpr std::string_view kUnknownPeripheral = "vemri.bluez.Error.UnknownPeripheral";
// The peripheral is not (or no longer) connected.
inline constexpr std::string_view kNotConnected = "vemri.bluez.Error.NotConnected";
// Service discovery did not complete within its limit.
inline constexpr std::string_view kTimeout = "vemri.bluez.Error.Timeout";
}  // namespace error_name

// Whether two UUID texts name the same UUID (BlueZ writes them in lower case, others may not).
bool same_uuid(std::string_view a, std::string_view b);

class Session;
class Peripheral;

struct AdapterEvent {
  enum class Kind { DeviceDiscovered, DeviceUpdated, Other };
  Kind kind;
  std::string peripheral_id;  // the device's identifier; empty for Other
  // A scan reported the device: it appeared, or its RSSI changed (BlueZ sets RSSI from
  // advertisements only).
  bool advertised = false;
};

// An adapter's events in arrival order: a Device1 object appearing below the adapter
// (InterfacesAdded) is DeviceDiscovered, a change of a Device1 object's properties
// (PropertiesChanged) DeviceUpdated; other signals of the adapter's objects are Other.
class AdapterEvents {
 public:
  // None once the stream has ended (the bus connection closed). A cancelled wait fails with
  // operation_aborted and ends nothing.
  asio::awaitable<std::optional<AdapterEvent>> next();

 private:
  friend class Adapter;
  AdapterEvents(std::shared_ptr<Session> session, std::string adapter_path,
                dbus::Subscription subscription);

  std::shared_ptr<Session> session_;
  std::string adapter_path_;
  dbus::Subscription subscription_;
};

// An org.bluez.Adapter1 object.
class Adapter {
 public:
  const std::string& path() const { return path_; }

  // Opens the event stream; events from the moment the bus accepted the subscription on.
  asio::awaitable<Result<AdapterEvents>> events() const;
  // SetDiscoveryFilter({"UUIDs": service_uuids, "Transport": "le"}), then StartDiscovery().
  asio::awaitable<Status> start_scan(std::vector<std::string> service_uuids) const;
  // StopDiscovery().
  asio::awaitable<Status> stop_scan() const;
  // The identifiers of the devices below the adapter that are connected already and whose
  // services hold this UUID. A connected peripheral does not advertise, so no scan finds it.
  asio::awaitable<Result<std::vector<std::string>>> connected_with_service(
      std::string_view uuid) const;
  // The peripheral with this identifier (an object path below the adapter); fails with
  // kUnknownPeripheral for any other text. Does not ask the bus whether the device exists.
  Result<Peripheral> peripheral(std::string_view id) const;

 private:
  friend class Session;
  Adapter(std::shared_ptr<Session> session, std::string path);

  std::shared_ptr<Session> session_;
  std::string path_;
};

class Session : public std::enable_shared_from_this<Session> {
  struct Key {};

 public:
  // Opens a private connection to the system bus, its I/O on a strand of the caller's
  // executor.
  static asio::awaitable<Result<std::shared_ptr<Session>>> open();
  Session(Key, std::shared_ptr<dbus::Connection> connection);

  // The objects with org.bluez.Adapter1, ordered by object path.
  asio::awaitable<Result<std::vector<Adapter>>> adapters();

  dbus::Connection& connection() const { return *connection_; }

 private:
  std::shared_ptr<dbus::Connection> connection_;
};

}  // namespace bluez
