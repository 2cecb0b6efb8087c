#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bluez/session.hpp"
#include "vemri_core/error.hpp"

namespace vemri_ble::search_memory {
class SearchMemory;
}

// The search for the phone, as a policy: every timing of it, what it tries first, what it leaves
// alone and for how long, how it classes what a peripheral did, and which adapters it uses. The
// mechanisms that carry it out (the scan rounds and connects, the memory of what peripherals did,
// the daemon's connection attempts) ask here and decide nothing of this themselves.
namespace vemri_ble::search_policy {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// ---- Timings ----

// The waits of one search and of preparing the connected phone; tests pass shorter ones.
struct SearchTimings {
  // One connect request; a peripheral that takes longer has most likely rotated its address.
  Duration connect_limit = std::chrono::seconds(8);
  // Service discovery: bluetoothd resolves the services a moment after Connect answers, later on
  // a busy link; a link that resolves nothing within five tries is not going to.
  int discovery_tries = 5;
  Duration discovery_pause = std::chrono::milliseconds(250);
  // How long one discovery try waits for BlueZ to report the services resolved.
  std::chrono::milliseconds discovery_wait = std::chrono::seconds(3);
  // After a round that could not start scanning (the adapter is off, bluetoothd is gone):
  // long enough not to spin, short enough to notice power coming back soon.
  Duration scan_retry_pause = std::chrono::seconds(1);
  // How long a round waits for a peripheral that lists our service before it tries one that
  // only might be the phone (a known device whose services bluetoothd holds from its cache).
  Duration fallback_delay = std::chrono::seconds(5);
};

// How long one search of the daemon's may take: a phone in range is reported within a few
// seconds, and a search that found nothing is followed by another after the back-off.
inline constexpr Duration kDaemonWindow = std::chrono::seconds(30);
// Peripherals one connection attempt of the daemon's takes through the session handshake: a
// crowded room holds a few phones of the app, and each one that failed is excluded for the rest
// of the attempt and left alone by later ones.
inline constexpr int kHandshakeRounds = 4;

// ---- What a peripheral did ----

enum class Outcome {
  ConnectFailed,  // the connect request failed or took too long
  SetUpFailed,    // connected, but discovery, the subscription or the notifications failed
  NotAPhone,      // connected, and it has no Vemri characteristics
  Impostor,       // another phone: it refused the session or showed another static key
  Unresponsive,   // the session handshake failed otherwise (silence, answers that fit nothing)
};

// A connected peripheral's set-up failed: without the Vemri characteristics (these failures) it
// is no phone of the app; any other step may fail for a while (the link, an app half there).
inline constexpr vemri_core::Reason kMissingRx = "phone is missing the Vemri RX characteristic";
inline constexpr vemri_core::Reason kMissingTx = "phone is missing the Vemri TX characteristic";
Outcome outcome_of_set_up(const vemri_core::Error& failure);
// Its session handshake failed: another phone of the app shows its own key or refuses us for
// good; anything else (silence, answers that fit nothing, the link going) may pass.
Outcome outcome_of_handshake(const vemri_core::Error& failure);

// What a connected peripheral did holds for its device through every adapter that meets it: a
// decoy is not to be met once per adapter. A connect that failed through one adapter (out of its
// range, a rotated address) says nothing of the others, and holds for that identifier alone.
bool about_the_device(Outcome outcome);
// The last element of a peripheral's identifier: the device, whichever adapter it is below.
std::string_view device_of(std::string_view id);
// Whether the identifier names a peripheral below the adapter (an object path below its path).
bool below(std::string_view id, std::string_view adapter_path);

// ---- What is left alone, and for how long ----

// How long a peripheral is left alone after a failure: `first` after the first, doubling after
// each further one up to `most`. The paired phone is only ever left alone for `paired`: its
// app may be restarting, and it is the one peripheral that must never be locked out.
struct Avoidance {
  Duration first;
  Duration most;
  Duration paired;
};
Avoidance avoidance_of(Outcome outcome);
// Peripherals remembered at most: far more than a room holds; when full, the one whose
// avoidance ends first is forgotten.
inline constexpr std::size_t kPeripheralsRemembered = 64;

// The peripherals one search never tries, whatever they report, beside those the memory avoids:
// those its caller excluded (their session handshake failed in this attempt), those it tried
// and gave up itself, and every peripheral of a device connected by somebody else's link when
// the search began (another account's daemon: writing to its phone through that link, or
// through a second one from another adapter, would end that link's session).
class LeftAlone {
 public:
  explicit LeftAlone(std::span<const std::string> excluded = {});
  void tried(std::string_view id) { tried_.emplace(id); }
  void in_use_elsewhere(std::set<std::string, std::less<>> devices) {
    in_use_ = std::move(devices);
  }
  bool holds(std::string_view id, const search_memory::SearchMemory& memory,
             Clock::time_point now) const;

 private:
  std::set<std::string, std::less<>> tried_;
  std::set<std::string, std::less<>> in_use_;
};

// ---- What is tried first ----

// How a reported peripheral ranks as a candidate for the phone. A candidate that outranks the
// one being tried ends that try at once, whatever step it is at (the connect, the set-up, the
// session handshake): the paired phone back does not wait behind a peripheral that only lists
// our service, and that one does not wait behind one that only might be the phone. The one set
// aside so has done nothing wrong, and is left as it was.
enum class Rank {
  None,      // not a candidate (or not now)
  Fallback,  // it does not list our service, but bluetoothd knew it before the scan and the
             // filtered scan reports it: its services may be a stale cache of the phone's
  Listed,    // it lists our service
  Paired,    // the peripheral that last proved to be the paired phone
};

// What is known of a reported peripheral when it is ranked.
struct Sighting {
  bool carries_our_service = false;  // the report's or bluetoothd's service list holds ours
  bool advertised = false;           // a scan reported it just now
  bool known_before = false;         // bluetoothd knew it before the search's scan
  bool paired = false;               // it last proved to be the paired phone
  bool connected = false;            // somebody's link holds it: never touched
};
Rank rank_of(const Sighting& sighting);
// Whether a report of a peripheral seen before without our service may make it a candidate, and
// its services are worth reading again: a flood of reports of strangers (another program's
// unfiltered scan) costs one look per stranger.
bool worth_a_look(const Sighting& reported);
// A candidate that lists our service comes at once, one that only might be the phone after
// SearchTimings::fallback_delay without a better one.
bool tried_at_once(Rank rank);
// A candidate that outranked one whose try the search had handed on (the daemon's session
// handshake) is tried first by the next search, before that one waits for any report, while the
// report is this fresh: the next search follows as soon as the one set aside is disconnected,
// unless the attempt was over, and a phone reported so lately is still in range.
inline constexpr Duration kOutrankerFresh = std::chrono::seconds(10);

// ---- Which adapters ----

// The adapters a search uses: of the powered ones, the one the paired phone linked through last
// (a laptop's internal adapter and a dongle: the one that reached it is the one in range), or
// every one when `widen` or when that one is not there; with `widen` that one comes first.
std::vector<bluez::Adapter> adapters_to_use(std::vector<bluez::Adapter> adapters,
                                            const std::optional<std::string>& paired_phone,
                                            bool widen);
// Whether the search widens after a search that ended so: a search through the paired phone's
// adapter alone that found nothing is followed by one through every adapter (the phone may have
// moved out of its range), and that one by a narrow one again.
bool widen_after(bool widened, bool found);
// Whether a candidate reported as `id` is the paired phone's device seen through another adapter
// than the one it linked through: it is connected through that one then (while the search uses
// it and leaves it not alone), since another adapter may reach it only badly.
bool the_paired_phone_elsewhere(std::string_view id,
                                const std::optional<std::string>& paired_phone);

}  // namespace vemri_ble::search_policy
