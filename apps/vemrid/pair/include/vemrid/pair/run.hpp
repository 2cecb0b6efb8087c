#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "vemri_agent/identity.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
#include "vemri_protocol/framing.hpp"
#include "vemrid/pair/printout.hpp"

// The `vemrid pair` command: shows the pairing QR code, finds the phone over Bluetooth LE,
// waits until the phone has scanned the code, runs the pairing handshake unsealed over the
// phone protocol, lets the user compare the six-digit codes, tells the phone the answer and,
// once the phone reports its side stored, stores the pairing record.
namespace vemrid::pair {

using Duration = std::chrono::steady_clock::duration;

struct PairingTimings {
  Duration discovery_window = std::chrono::seconds(60);
  // Each received frame is awaited for at most this long, per phase.
  Duration probe_frame_limit = std::chrono::seconds(30);
  Duration handshake_frame_limit = std::chrono::seconds(120);
  Duration stored_frame_limit = std::chrono::seconds(30);
  Duration poll_pause = std::chrono::milliseconds(1500);
  // Only the pauses count towards these totals; a phase ends once its total is beyond them.
  Duration probe_pause_limit = std::chrono::seconds(300);
  Duration stored_pause_limit = std::chrono::seconds(120);
  // A stopped run disconnects the phone for at most this long: bluetoothd takes about 2 s, and
  // one that does not answer at all must not keep the command from ending.
  Duration disconnect_limit = std::chrono::seconds(5);
};

// A phone found and connected: its frame link, subscribed, and how to disconnect it, waiting
// for at most the limit (false when the limit cut the disconnect short).
struct ConnectedPhone {
  std::shared_ptr<vemri_ble::transport::Transport> transport;
  std::function<boost::asio::awaitable<bool>(Duration limit)> disconnect;
};

// Finds the phone within the window and connects to it.
using ConnectPhone =
    std::function<boost::asio::awaitable<vemri_core::Result<ConnectedPhone>>(Duration window)>;

// What the run talks to: the radio, the user and the clock.
struct PairingIo {
  ConnectPhone connect;
  std::ostream& out;
  std::istream& in;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  PairingTimings timings = {};
  // Before anything is shown: why no phone could reach this workstation, as the run's error
  // (none: no check).
  std::function<boost::asio::awaitable<vemri_core::Status>()> check_radio = {};
  // Makes a read of `in` that waits for the user, now or later, end at once (from any thread).
  std::function<void()> give_up_input = [] {};
  // Disconnects what a connect that a stop cut short left connected or still connecting.
  std::function<boost::asio::awaitable<void>()> disconnect_abandoned = nothing_abandoned;

  static boost::asio::awaitable<void> nothing_abandoned() { co_return; }
};

// The production radio: one Bluetooth LE search within the window, excluding nothing. The
// connection is held in the memory (kept in the state directory's file of held links) from
// its connect request until it is disconnected (a disconnect cut short leaves it recorded), so
// that a stopped run or else the daemon started next disconnects it.
boost::asio::awaitable<vemri_core::Result<ConnectedPhone>> connect_ble(
    Duration window, std::shared_ptr<vemri_ble::search_memory::SearchMemory> memory);

// The whole command with Bluetooth LE, standard output, standard input and the system clock,
// until it ends or `stop` completes (see run_pairing_until). Success: the pairing was stored,
// or the user said the codes differ.
boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store,
    boost::asio::awaitable<void> stop);
boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store, PairingIo& io);

// run_pairing, unless `stop` (a stop signal) completes first. Then the run is abandoned as a
// failed one would end: the answer it may be waiting for is given up, the phone it connected is
// disconnected within timings.disconnect_limit, nothing is stored, and the result is the error
// "stopped by a signal".
boost::asio::awaitable<vemri_core::Status> run_pairing_until(
    const vemri_agent::identity::WorkstationIdentityStore& store, PairingIo& io,
    boost::asio::awaitable<void> stop);

// After a positive confirmation: reads the phone's answer to it, then polls until the phone
// reports the pairing stored (true) or refuses or the pause total runs out (false). It advances
// request_counter for every poll it sends.
boost::asio::awaitable<vemri_core::Result<bool>> wait_until_stored(
    vemri_ble::transport::Transport& transport, vemri_protocol::framing::Reassembler& reassembler,
    std::uint64_t& request_counter, std::size_t fragment_size, std::ostream& out,
    const PairingTimings& timings = {});

// The user's answer to "Do the codes match?": yes exactly for "y", "Y" or "yes" with white
// space around it.
bool answer_accepts(std::string_view line);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace vemrid::pair
