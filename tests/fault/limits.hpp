#pragma once

#include <chrono>

// What the run holds the daemon to: its own time limits plus a margin for a busy machine.
namespace fault {

using std::chrono::seconds;

// Added to every limit of the daemon's: scheduling delays on a loaded machine or under the
// sanitizers, never a phone's wait.
inline constexpr seconds kMargin{5};

// A listing waits for the phone at most 15 s.
inline constexpr auto kListLimit = seconds(15) + kMargin;
// A signature: the listing that finds the key (15 s), then the phone's signature (120 s).
inline constexpr auto kSignLimit = seconds(15 + 120) + kMargin;
// vemri-cli: `status` asks the phone for its keys and its window (15 s each), `keys` for the
// keys, `authorize` waits 120 s for the phone; a second more to start the program.
inline constexpr auto kStatusLimit = seconds(30 + 1) + kMargin;
inline constexpr auto kKeysLimit = seconds(15 + 1) + kMargin;
inline constexpr auto kAuthorizeLimit = seconds(120 + 1) + kMargin;

// A stop signal ends vemrid within this, whatever its phone, bus or clients do.
inline constexpr seconds kStopLimit{10};
// Once every fault is healed, the phone's keys are listed again within this.
inline constexpr seconds kRecoveryLimit{15};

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
