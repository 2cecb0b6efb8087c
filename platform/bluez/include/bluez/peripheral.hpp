#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bluez/session.hpp"

namespace bluez {

struct Descriptor {
  std::string path;
  std::string uuid;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// An org.bluez.GattCharacteristic1 object below the peripheral.
struct Characteristic {
  std::string path;
  std::string uuid;
  std::string service_path;
  std::string service_uuid;        // the UUID of the GattService1 at service_path
  std::vector<std::string> flags;  // its properties: "notify", "write-without-response", ...
  std::vector<Descriptor> descriptors;
  friend bool operator==(const Characteristic&, const Characteristic&) = default;
};

// What AcquireWrite hands out: bluetoothd's SOCK_SEQPACKET socket, each record written to it one
// write without response to the characteristic, and the link's ATT MTU as bluetoothd reports it.
// bluetoothd hangs the socket up when the link goes; closing it releases the characteristic.
struct AcquiredWrite {
  dbus::UnixFd socket;
  std::uint16_t mtu = 0;
};

struct Notification {
  std::string uuid;  // of the characteristic
  dbus::Bytes value;
};

// Value changes of the peripheral's characteristics, in arrival order. The stream ends when
// the device disconnects, when its object goes away and when the bus connection closes. A
// cancelled next() fails with operation_aborted and ends nothing.
class Notifications {
 public:
  asio::awaitable<std::optional<Notification>> next();
  // Ends the stream from our side, when the link is known to be gone by other means: the
  // values already received still come, then none. Any task may call it, also while another
  // waits in next().
  void end() { subscription_.end(); }

 private:
  friend class Peripheral;
  Notifications(std::shared_ptr<Session> session, std::string device_path,
                dbus::Subscription subscription, std::map<std::string, std::string> uuids);

  std::shared_ptr<Session> session_;
  std::string device_path_;
  dbus::Subscription subscription_;
  std::map<std::string, std::string> uuids_;  // characteristic path to UUID
  bool ended_ = false;
};

// An org.bluez.Device1 object; its identifier text is its object path.
class Peripheral {
 public:
  const std::string& id() const { return path_; }

  asio::awaitable<Result<PeripheralProperties>> properties() const;
  // Device1.Connect() / Disconnect(); they wait as long as BlueZ takes (callers set limits).
  asio::awaitable<Status> connect() const;
  asio::awaitable<Status> disconnect() const;
  // Waits until BlueZ has resolved the services (ServicesResolved true). Fails with
  // kNotConnected when the device is or becomes disconnected, kTimeout after the limit.
  asio::awaitable<Status> discover_services(
      std::chrono::milliseconds limit = std::chrono::seconds(3)) const;
  // The characteristics below the device, ordered by object path.
  asio::awaitable<Result<std::vector<Characteristic>>> characteristics() const;
  // StartNotify() on the characteristic.
  asio::awaitable<Status> subscribe(const Characteristic& characteristic) const;
  asio::awaitable<Result<Notifications>> notifications() const;
  // WriteValue(value, {"type": "command"}): done once BlueZ took the write.
  asio::awaitable<Status> write_without_response(const Characteristic& characteristic,
                                                 std::span<const std::uint8_t> value) const;
  // AcquireWrite({}) on a characteristic with the write-without-response flag; while the socket
  // is held, WriteValue and another AcquireWrite of it are refused. Fails with bluetoothd's
  // error: org.bluez.Error.NotPermitted (already acquired), NotSupported (no such flag), Failed
  // (not connected), or UnknownMethod from a bluetoothd that has no such method.
  asio::awaitable<Result<AcquiredWrite>> acquire_write(const Characteristic& characteristic) const;
  // The characteristic's MTU property: the MTU negotiated for the link.
  asio::awaitable<Result<std::uint16_t>> mtu(const Characteristic& characteristic) const;

 private:
  friend class Adapter;
  Peripheral(std::shared_ptr<Session> session, std::string path);

  std::shared_ptr<Session> session_;
  std::string path_;
};

}  // namespace bluez
