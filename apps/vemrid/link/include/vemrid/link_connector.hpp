#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemri_agent/phone.hpp"
#include "vemri_core/error.hpp"
#include "vemri_crypto/session.hpp"

// The radio as the reconnecting link uses it: find and connect to a phone, run the session
// handshake on it, disconnect it. The production connector is Bluetooth LE; tests give fakes.
namespace vemrid::link {

using vemri_core::Result;

// A phone connected and subscribed, before or after its session handshake.
class Connection {
 public:
  virtual ~Connection() = default;

  // The peripheral's identifier text.
  virtual std::string_view peer_id() const = 0;
  // The session handshake pinned to the paired phone's static key: a ready phone client, or
  // an error after which the phone is still connected.
  virtual boost::asio::awaitable<Result<std::shared_ptr<vemri_agent::phone::PhoneClient>>>
  handshake(const vemri_crypto::session::StaticIdentity& identity,
            std::span<const std::uint8_t> phone_static_key) = 0;
  // Waits until the disconnect request completes; never fails.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // Completes once the phone's link has gone by itself (the phone disconnected or left,
  // bluetoothd stopped) or can answer nothing any more (an answer could not be opened); one
  // waiter at a time.
  virtual boost::asio::awaitable<void> closed() = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;

  // Finds a phone within the window, skipping the excluded peripherals, and connects to it.
  virtual boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      std::chrono::steady_clock::duration window, const std::vector<std::string>& excluded) = 0;
  // Waits at most `limit` for a change of the radio that may let the next search succeed where
  // the last one failed (the phone reported again, an adapter switched on): true when one came.
  // By default the whole limit.
  virtual boost::asio::awaitable<bool> wait_for_change(std::chrono::steady_clock::duration limit);
  // Why the search that failed so could not run at all, in words for the user, from what it
  // learned; by default none.
  virtual std::optional<std::string> problem(const vemri_core::Error& search_failure) const;
  // Disconnects whatever a connect or a handshake that was cut short (a stop) left connected,
  // or still connecting; by default nothing.
  virtual boost::asio::awaitable<void> disconnect_abandoned();
};

// Bluetooth LE: every connect opens a Bluetooth session of its own. What the searches learn
// about the peripherals they meet is kept for the connector's life, on the link's owner, and what
// the next run needs of it also in the state directory.
std::unique_ptr<Connector> ble_connector(const std::filesystem::path& state_dir,
                                         boost::asio::any_io_executor owner);

}  // namespace vemrid::link
