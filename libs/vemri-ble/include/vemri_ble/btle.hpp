#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bluez/peripheral.hpp"
#include "bluez/session.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_ble/search_policy.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"

// The workstation's end of the radio link: finds the phone by its GATT service, connects as
// central, prepares the phone's two characteristics and then moves single frames.
namespace vemri_ble::btle {

using Duration = std::chrono::steady_clock::duration;
using Uuid = std::array<std::uint8_t, 16>;

// The GATT identifiers of the phone app, in the byte order of their text form.
// The phone's service: the scan filter and what a candidate must advertise.
inline constexpr Uuid SERVICE_UUID = {0x6a, 0x4e, 0x32, 0x00, 0x66, 0x7b, 0x11, 0xe3,
                                      0x94, 0x9a, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
// Written by the workstation, without response.
inline constexpr Uuid RX_UUID = {0x6a, 0x4e, 0x32, 0x01, 0x66, 0x7b, 0x11, 0xe3,
                                 0x94, 0x9a, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
// Notified by the phone.
inline constexpr Uuid TX_UUID = {0x6a, 0x4e, 0x32, 0x02, 0x66, 0x7b, 0x11, 0xe3,
                                 0x94, 0x9a, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};

// "6a4e3200-667b-11e3-949a-0800200c9a66" for SERVICE_UUID.
std::string uuid_text(const Uuid& uuid);

namespace search {
class Candidates;
}

// The link to one connected phone. Releasing it does not disconnect the phone; only
// disconnect() does. Frames go to the phone through the socket bluetoothd hands out for RX
// (AcquireWrite) or, where it offers none, as WriteValue calls; they come back as
// notifications on the bus. One task may send while another receives, both on the transport's
// owner: the runtime loop (or strand) that its connect ran on, where its write socket and the
// task that watches the socket live. Each operation checks that it runs there (in builds with
// owner checks).
class BleTransport final : public transport::Transport {
  struct Private {};
  // The notification stream and the write socket, shared with the task that watches the
  // socket for its hang-up.
  struct Link;

 public:
  // Opens a Bluetooth session of its own on the adapters the search's policy picks and searches
  // for the phone within the window (checked before each scan round; a round may wait the whole
  // window), leaving alone the excluded peripherals (the list is not changed), those the memory
  // avoids, and those that fail to connect or to be prepared; then returns the first one
  // connected and prepared: subscribed to TX with an open notification stream, and holding RX's
  // write socket where bluetoothd hands one out. A candidate being connected or prepared is set
  // aside for one that outranks it as soon as that one is reported. The memory learns from every
  // peripheral met and holds the connection until disconnect(); without one, the call keeps a
  // memory of its own, on the caller's executor.
  static boost::asio::awaitable<vemri_core::Result<std::shared_ptr<BleTransport>>>
  connect_excluding(Duration window, std::span<const std::string> excluded,
                    search_policy::SearchTimings timings = {},
                    std::shared_ptr<search_memory::SearchMemory> memory = nullptr);

  BleTransport(Private, boost::asio::any_io_executor owner, std::string peer_id,
               bluez::Peripheral peripheral, bluez::Characteristic rx, std::shared_ptr<Link> link,
               std::size_t fragment_limit, std::shared_ptr<search_memory::SearchMemory> memory,
               std::shared_ptr<search::Candidates> candidates, search_policy::Rank rank);
  BleTransport(const BleTransport&) = delete;
  BleTransport& operator=(const BleTransport&) = delete;
  // Closes the write socket: bluetoothd lets RX go for the next connection's transport.
  ~BleTransport() override;

  // The connected peripheral's identifier text.
  const std::string& peer_id() const { return peer_id_; }
  // Closes the write socket, then asks for a disconnect and waits until the request
  // completes: true when bluetoothd answered it. Otherwise the link may still be up, and the
  // memory keeps it on record (disconnect_held, or the next run, ends it).
  boost::asio::awaitable<bool> disconnect();
  // Completes once a peripheral is reported that outranks this one as a candidate for the
  // phone (the paired phone back while this one only lists our service), for a user that is
  // still finding out whether this is the phone to give it up then; never for the paired phone
  // itself. It scans on a Bluetooth session of its own while it waits, and the memory keeps the
  // one that outranked it for the next search to try first.
  boost::asio::awaitable<void> outranked() const;

  std::size_t fragment_size() const override { return fragment_limit_; }
  // One write without response to RX, done once bluetoothd took it; any failure is "phone
  // unavailable".
  boost::asio::awaitable<vemri_core::Status> send(vemri_core::Bytes frame) override;
  // The next notification's value; "phone unavailable" once the stream has ended, which it
  // does when the link goes or bluetoothd hangs the write socket up.
  boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> recv() override;

 private:
  const boost::asio::any_io_executor owner_;
  std::string peer_id_;
  bluez::Peripheral peripheral_;
  bluez::Characteristic rx_characteristic_;
  std::shared_ptr<Link> link_;
  std::size_t fragment_limit_;
  std::shared_ptr<search_memory::SearchMemory> memory_;
  // What the search that found it knew of the other candidates, and how this one ranked.
  std::shared_ptr<search::Candidates> candidates_;
  search_policy::Rank rank_;
};

// Disconnects every peripheral the memory holds: connected, or being connected, by a search or
// a transport of this process and not disconnected since (a search or a session handshake that
// a stop cut short leaves them). One Bluetooth session of its own; a peripheral bluetoothd does
// not answer for stays held.
boost::asio::awaitable<void> disconnect_held(search_memory::SearchMemory& memory);

}  // namespace vemri_ble::btle
