/*
 * Stateless rules the search applies: which Outcome a failure is, how long each outcome is
 * avoided, how a sighting ranks, which adapters to scan, and when the next search widens. Ids are
 * bluez object paths. device_of takes their last element, and below tests whether a path lies
 * under an adapter's. Only LeftAlone holds state: it joins the excluded and tried ids, the devices
 * in use and the memory's avoidance.
 */
#include "vemri_ble/search_policy.hpp"

#include <algorithm>

#include "vemri_ble/search_memory.hpp"

namespace vemri_ble::search_policy {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

}  // namespace

Outcome outcome_of_set_up(const vemri_core::Error& failure) {
  const auto reason = failure.reason();
  // A missing RX or TX characteristic means the peripheral serves something else, so it is
  // NotAPhone; any other set-up failure is SetUpFailed.
  return reason == kMissingRx.text() || reason == kMissingTx.text() ? Outcome::NotAPhone
                                                                    : Outcome::SetUpFailed;
}

Outcome outcome_of_handshake(const vemri_core::Error& failure) {
  using Kind = vemri_core::Error::Kind;
  // A phone that fails verification or refuses on policy is an Impostor; any other handshake
  // failure, such as no answer, counts as Unresponsive.
  return failure.is(Kind::Verification) || failure.is(Kind::Policy) ? Outcome::Impostor
                                                                    : Outcome::Unresponsive;
}

// Only a failed connect stays tied to its full id and does not mark the device under other
// adapters.
bool about_the_device(Outcome outcome) { return outcome != Outcome::ConnectFailed; }

std::string_view device_of(std::string_view id) {
  const auto slash = id.rfind('/');
  // An id with no slash is returned whole.
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

bool below(std::string_view id, std::string_view adapter_path) {
  // Requires the separating slash and at least one character after it. So an adapter is not below
  // itself, and "/org/bluez/hci01/dev" is not below "/org/bluez/hci0", because the character at
  // that place is '1', not '/'.
  return id.size() > adapter_path.size() + 1 && id.starts_with(adapter_path) &&
         id[adapter_path.size()] == '/';
}

Avoidance avoidance_of(Outcome outcome) {
  // SearchMemory::failed doubles `first` per failure up to `most`, and for the paired phone's
  // device caps the result at `paired`.
  switch (outcome) {
    // A connect fails for passing reasons too (a rotated address, a moment out of range).
    case Outcome::ConnectFailed: return {seconds(15), minutes(10), seconds(0)};
    case Outcome::SetUpFailed: return {seconds(30), minutes(30), seconds(5)};
    // What a peripheral serves does not change from one minute to the next.
    case Outcome::NotAPhone: return {hours(1), hours(1), seconds(30)};
    case Outcome::Impostor: return {hours(1), hours(1), seconds(30)};
    // A phone answers its handshake in well under a second, but a link may also have gone bad.
    case Outcome::Unresponsive: return {seconds(30), minutes(30), seconds(10)};
  }
  // Reached only for a value outside the enumerators: no avoidance.
  return {seconds(0), seconds(0), seconds(0)};
}

LeftAlone::LeftAlone(std::span<const std::string> excluded)
    : tried_(excluded.begin(), excluded.end()) {}

bool LeftAlone::holds(std::string_view id, const search_memory::SearchMemory& memory,
                      Clock::time_point now) const {
  // Tried ids match by full path, while in-use links match by device name under any adapter.
  return tried_.contains(id) || in_use_.contains(device_of(id)) || memory.avoided(id, now);
}

Rank rank_of(const Sighting& sighting) {
  // A connected device is never a candidate, whatever else the sighting says.
  if (sighting.connected) return Rank::None;
  if (sighting.carries_our_service) return sighting.paired ? Rank::Paired : Rank::Listed;
  // The paired phone's own device, even when bluetoothd's cache of its services lacks ours.
  if (sighting.paired && sighting.advertised) return Rank::Paired;
  if (sighting.advertised && sighting.known_before) return Rank::Fallback;
  return Rank::None;
}

bool worth_a_look(const Sighting& reported) {
  return reported.carries_our_service || reported.paired ||
         (reported.advertised && reported.known_before);
}

// Only ranks above Fallback are tried as soon as they are judged.
bool tried_at_once(Rank rank) { return rank > Rank::Fallback; }

std::vector<bluez::Adapter> adapters_to_use(std::vector<bluez::Adapter> adapters,
                                            const std::optional<std::string>& paired_phone,
                                            bool widen) {
  // Adapters that are switched off go first, so a paired phone under one of them leaves every
  // powered adapter in use.
  std::erase_if(adapters, [](const bluez::Adapter& adapter) { return !adapter.powered(); });
  const auto paired = std::ranges::find_if(adapters, [&](const bluez::Adapter& adapter) {
    return paired_phone && below(*paired_phone, adapter.path());
  });
  if (paired == adapters.end()) return adapters;
  if (!widen) return {*paired};
  // When widened, the paired phone's adapter leads: [hci0, hci1] with the phone under hci1 gives
  // [hci1, hci0].
  std::iter_swap(adapters.begin(), paired);
  return adapters;
}

// Widens only after a narrow search found nothing; a widened search is always followed by a narrow
// one.
bool widen_after(bool widened, bool found) { return !found && !widened; }

bool the_paired_phone_elsewhere(std::string_view id,
                                const std::optional<std::string>& paired_phone) {
  // True for the paired device seen under another id, such as another adapter, and false for the
  // paired id itself.
  return paired_phone && *paired_phone != id && device_of(*paired_phone) == device_of(id);
}

}  // namespace vemri_ble::search_policy
