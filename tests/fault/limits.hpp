#pragma once

#include <chrono>

// What the run holds the daemon to: its own time limits plus a margin for a busy machine.
namespace fault {

using std::chrono::seconds;

// The daemon's own limits on its answers. A listing waits for the phone at most 15 s; a
// signature waits for the listing that finds the key, then 120 s for the phone's signature.
// vemri-cli: `status` asks the phone for its keys and its window (15 s each), `keys` for the
// keys, `authorize` waits 120 s for the phone; a second more to start the program.
inline constexpr seconds kListing{15};
inline constexpr seconds kSignature = kListing + seconds(120);
inline constexpr seconds kStatus = kListing + kListing + seconds(1);
inline constexpr seconds kKeys = kListing + seconds(1);
inline constexpr seconds kAuthorize = seconds(120 + 1);

// What a run allows beyond them.
struct Tolerance {
  // Added to every limit of the daemon's: scheduling delays, and the disconnect (bluetoothd
  // takes about 2 s) that a query the phone left unanswered waits for before it fails.
  seconds margin;
  // A stop signal ends vemrid within this, whatever its phone, bus or clients do.
  seconds stop;
  // Once every fault is healed, the phone's keys are listed again within this.
  seconds recovery;
  // The first link, before the run begins.
  seconds setup;
};

// On this machine, loaded or under the sanitizers.
inline constexpr Tolerance kHostTolerance{
    .margin = seconds(5), .stop = seconds(10), .recovery = seconds(15), .setup = seconds(60)};

// Growth of one vemrid process between its first checkpoint and a later one, beyond the
// connections that clients hold open at the time (each costs the daemon one descriptor).
// The link's own sockets and the D-Bus connection come and go with the faults: a few
// descriptors. Worker threads are replaced after bursts, never added for good. Memory: what
// bursts of up to 24 clients leave in the allocator, which hands it back once quiet. Under
// AddressSanitizer freed memory waits in its quarantine (256 MiB), so RSS says nothing there;
// LeakSanitizer checks every stop instead.
inline constexpr int kDescriptorGrowth = 8;
inline constexpr int kThreadGrowth = 2;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBounded = false;
#else
inline constexpr bool kMemoryBounded = true;
#endif
inline constexpr long kMemoryGrowthKiB = 16 * 1024;

}  // namespace fault
