#pragma once

#include <chrono>

// How long each step of a stop may take. The requests in flight and the reconnect task end side
// by side, then the phone is disconnected: a stop takes at most kRequests + kDisconnect (9 s)
// whatever the phone, bluetoothd and the bus do, well inside what a service manager waits
// (systemd's default stop timeout is 90 s).
namespace vemrid::stop_limits {

// Requests that reached the phone or the daemon's work: a signature the phone has made comes
// back within it; one its user is still deciding on fails.
inline constexpr std::chrono::seconds kRequests{5};
// The reconnect task: each of its steps ends when it is cancelled, but for the opening of a bus
// connection (a call that blocks on a thread of its own, bounded by its own deadline).
inline constexpr std::chrono::seconds kSearch{2};
// Disconnecting the phone, and whatever a cut-short attempt connected: bluetoothd answers in
// about 2 s. What it has not answered for by then stays on record for the next start.
inline constexpr std::chrono::seconds kDisconnect{4};

}  // namespace vemrid::stop_limits
