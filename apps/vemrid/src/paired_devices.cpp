/*
 * Builds the paired-device list from the pairing record in the workstation identity store under
 * state_dir(). The list has at most one entry, and that entry is never revoked.
 */
#include "vemri_agent/identity.hpp"
#include "vemri_crypto/fingerprint.hpp"
#include "vemrid/control.hpp"
#include "vemrid/state_dir.hpp"

namespace vemrid {

std::vector<vemri_ipc::DeviceRecord> paired_devices() {
  const auto store = vemri_agent::identity::WorkstationIdentityStore::open(state_dir());
  // A store that cannot be opened counts as no pairing.
  if (!store) return {};
  const auto pairing = store->pairing();
  // A failed read and a store with no pairing both give an empty list.
  if (!pairing || !*pairing) return {};
  return {{
      .name = (*pairing)->name,
      .fingerprint = vemri_crypto::fingerprint::fingerprint_of((*pairing)->phone_static_key),
      .revoked = false,
  }};
}

}  // namespace vemrid
