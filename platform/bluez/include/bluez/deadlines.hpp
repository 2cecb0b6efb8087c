#pragma once

#include <chrono>

// How long each call to bluetoothd may take before it fails with
// org.freedesktop.DBus.Error.NoReply. A bluetoothd that is frozen, or a bus that holds our calls,
// must cost a search one failed step and a stop nothing but its own limits; each deadline is
// well above what a busy bluetoothd needs for that call, so that none fails a working one.
// Callers that need a tighter bound (the search's connect limit, a stop) set their own on top.
namespace bluez::deadline {

using std::chrono::milliseconds;

// GetManagedObjects, Get, GetAll: answered from bluetoothd's memory.
inline constexpr milliseconds kRead{5000};
// SetDiscoveryFilter, StartDiscovery, StopDiscovery: one management command to the controller.
inline constexpr milliseconds kScan{5000};
// Connect: answered once the LE link is up or bluetoothd's own attempt failed. Above the
// search's own connect limit, which decides where bluetoothd answers at all.
inline constexpr milliseconds kConnect{15000};
// Disconnect: bluetoothd 5.66 answers about 2 s after the request, once the link is down.
inline constexpr milliseconds kDisconnect{8000};
// StartNotify: a write of the phone's client configuration descriptor over the air, which
// waits behind whatever else the link carries.
inline constexpr milliseconds kSubscribe{10000};
// AcquireWrite: a socket pair made by bluetoothd itself.
inline constexpr milliseconds kAcquire{5000};
// WriteValue as a command: queued by bluetoothd, no answer from the phone awaited.
inline constexpr milliseconds kWrite{5000};

}  // namespace bluez::deadline
