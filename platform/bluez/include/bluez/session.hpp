#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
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

// What Device1 says about a peripheral; fields the device does not have are absent/empty.
struct PeripheralProperties {
  std::optional<std::string> address;
  std::optional<std::string> name;
  std::vector<std::string> uuids;  // advertised services
  bool connected = false;
  bool services_resolved = false;
  // Present while a scan reports the device (bluetoothd clears it when discovery stops).
  std::optional<std::int16_t> rssi;

  // Whether the advertised services hold this UUID (compared case-insensitively).
  bool has_service(std::string_view uuid) const;
};

// The properties of an org.bluez.Device1 object, from its property map.
PeripheralProperties peripheral_properties(const dbus::PropertyMap& all);

// A change that org.bluez reports about its adapters and devices.
struct AdapterEvent {
  enum class Kind {
    DeviceDiscovered,  // a Device1 object appeared (InterfacesAdded)
    DeviceUpdated,     // a Device1 object's properties changed
    AdapterAdded,      // an Adapter1 object appeared
    AdapterRemoved,    // an Adapter1 object went
    AdapterChanged,    // an Adapter1 object's properties changed
    Other
  };
  Kind kind = Kind::Other;
  std::string path{};  // the device's or the adapter's object path; empty for Other
  // A scan reported the device: it appeared, or its RSSI changed (BlueZ sets RSSI from
  // advertisements only).
  bool advertised = false;
  // The device's services, when the signal carried them.
  std::optional<std::vector<std::string>> uuids{};
  // The adapter's Powered, when the signal carried it.
  std::optional<bool> powered{};
};

// The events of every adapter of org.bluez and of the devices below them, in arrival order.
class AdapterEvents {
 public:
  // None once the stream has ended (the bus connection closed, bluetoothd went). A cancelled
  // wait fails with operation_aborted and ends nothing.
  asio::awaitable<std::optional<AdapterEvent>> next();

 private:
  friend class Session;
  AdapterEvents(std::shared_ptr<Session> session, dbus::Subscription subscription);

  std::shared_ptr<Session> session_;
  dbus::Subscription subscription_;
};

// An org.bluez.Adapter1 object, as it was listed.
class Adapter {
 public:
  const std::string& path() const { return path_; }
  // Whether it was switched on when it was listed.
  bool powered() const { return powered_; }

  // SetDiscoveryFilter({"UUIDs": service_uuids, "Transport": "le"}), then StartDiscovery().
  asio::awaitable<Status> start_scan(std::vector<std::string> service_uuids) const;
  // StopDiscovery().
  asio::awaitable<Status> stop_scan() const;
  // The peripheral with this identifier (an object path below the adapter); fails with
  // kUnknownPeripheral for any other text. Does not ask the bus whether the device exists.
  Result<Peripheral> peripheral(std::string_view id) const;

 private:
  friend class Session;
  Adapter(std::shared_ptr<Session> session, std::string path, bool powered);

  std::shared_ptr<Session> session_;
  std::string path_;
  bool powered_;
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
  // The properties of every device below an adapter, by object path.
  asio::awaitable<Result<std::map<std::string, PeripheralProperties>>> devices();
  // Opens the event stream of all adapters; events from the moment the bus accepted the
  // subscription on.
  asio::awaitable<Result<AdapterEvents>> events();
  // Whether a bluetoothd holds the name org.bluez on the bus now.
  asio::awaitable<Result<bool>> bluez_present();
  // The changes of org.bluez's owner (bluetoothd starting or stopping), from now on.
  asio::awaitable<Result<dbus::Subscription>> bluez_owner_changes();

  dbus::Connection& connection() const { return *connection_; }

 private:
  std::shared_ptr<dbus::Connection> connection_;
};

}  // namespace bluez
