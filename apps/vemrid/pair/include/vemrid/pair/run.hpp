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
};

// Finds the phone within the window and connects to it; the transport is subscribed.
using ConnectPhone = std::function<boost::asio::awaitable<
    vemri_core::Result<std::shared_ptr<vemri_ble::transport::Transport>>>(Duration window)>;

// What the run talks to: the radio, the user and the clock.
struct PairingIo {
  ConnectPhone connect;
  std::ostream& out;
  std::istream& in;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  PairingTimings timings = {};
};

// The production radio: one Bluetooth LE search within the window, excluding nothing. The
// connection is recorded as held in the state directory's file of held links, so that the
// daemon started next connects the phone afresh.
boost::asio::awaitable<vemri_core::Result<std::shared_ptr<vemri_ble::transport::Transport>>>
connect_ble(Duration window, const std::filesystem::path& state_dir);

// The whole command with Bluetooth LE, standard output, standard input and the system clock.
// Success: the pairing was stored, or the user said the codes differ.
boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store);
boost::asio::awaitable<vemri_core::Status> run_pairing(
    const vemri_agent::identity::WorkstationIdentityStore& store, PairingIo& io);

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
