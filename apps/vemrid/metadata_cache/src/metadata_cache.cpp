/*
 * Keeps the phone-signed metadata bundle on disk and guards it against rollback with the store's
 * high-water mark. refresh verifies an incoming bundle, refuses generations below the mark, writes
 * the bytes to metadata.bin and only then raises the mark, and finally records the sync time in
 * metadata.synced. load and freshness re-read and re-verify the stored bytes on every call and
 * refuse anything under the mark. One mutex serialises these calls, and the *_locked helpers
 * expect the caller to hold it. forget sets both files aside and resets the mark through one
 * SetAside.
 */
#include "vemrid/metadata_cache.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "sshkey/wire.hpp"
#include "vemri_agent/private_file.hpp"
#include "vemri_protocol/age.hpp"

namespace vemrid::metadata_cache {

namespace {

using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyState;

constexpr const char* kBinFile = "metadata.bin";
constexpr const char* kSyncedFile = "metadata.synced";

// Only Active records are counted for the update log: five records with three Deleted give 2.
std::size_t active_records(const MetadataBundle& bundle) {
  return static_cast<std::size_t>(std::ranges::count_if(
      bundle.records, [](const auto& record) { return record.state == KeyState::Active; }));
}

}  // namespace

// The bound is inclusive: an age of exactly 1209600 seconds is Fresh and one second more is Stale,
// as the tests check.
Freshness Freshness::of_age(std::uint64_t generation, std::uint64_t age_secs) {
  return {age_secs <= kFreshForSecs ? Kind::Fresh : Kind::Stale, generation, age_secs};
}

std::string Freshness::describe(std::string_view protection) const {
  const auto synchronised = [this] {
    return "generation " + std::to_string(generation) + ", last synchronised " +
           vemri_protocol::age::humanise(age_secs);
  };
  switch (kind) {
    case Kind::Never:
      return "never synchronised \u2014 connect your Vemri phone to refresh the key database";
    case Kind::Fresh:
      return "fresh (" + synchronised() + "; rollback protection: " + std::string(protection) + ")";
    case Kind::Stale:
      return "STALE (" + synchronised() +
             ") \u2014 connect your Vemri phone to refresh the key database";
  }
  // Reached only if kind holds a value outside the three enumerators.
  return {};
}

MetadataCache::MetadataCache(const std::filesystem::path& state_dir,
                             vemri_agent::identity::WorkstationIdentityStore store)
    : bin_path_(state_dir / kBinFile),
      synced_path_(state_dir / kSyncedFile),
      store_(std::move(store)) {}

Result<RefreshOutcome> MetadataCache::refresh(std::span<const std::uint8_t> bundle,
                                              std::span<const std::uint8_t> signing_key,
                                              std::uint64_t now) {
  // The signature is checked before the lock is taken, since verification reads only the
  // arguments.
  auto verified = MetadataBundle::verify(bundle, signing_key);
  if (!verified) return fail(verified.error());
  const std::uint64_t generation = verified->generation;
  // A fresh store's mark is 0, so without this check generation 0 would pass; refusing it means
  // every accepted bundle leaves the mark at 1 or more.
  if (generation == 0) {
    logging::warn(kLogTarget, "refusing metadata with no generation");
    return fail(Error::malformed("metadata carries no generation"));
  }

  std::lock_guard lock(mutex_);
  const std::uint64_t mark = store_.high_water_mark();
  // Equal generations pass here, so a phone that resends its current bundle is not refused.
  if (generation < mark) {
    logging::warn(kLogTarget, "refusing metadata older than the high-water mark",
                  {{"generation", generation}, {"high_water_mark", mark}});
    return fail(Error::policy("metadata generation is not newer than the high-water mark"));
  }
  // The phone's bundle is the one already accepted: only the sync time moves on. Unless the
  // cache no longer holds it (deleted, damaged): then this verified copy takes its place, or the
  // cache would stay empty until the phone's generation rises.
  if (generation == mark && cached_generation_locked(signing_key) == generation) {
    record_sync_locked(now);
    return RefreshOutcome::unchanged();
  }
  // The bundle goes to disk before the mark rises, so the mark never names a generation whose
  // bundle was not stored.
  if (auto written = write_private(bin_path_, bundle); !written) return fail(written.error());
  // When generation equals the mark this runs only to mend a lost bundle; raising to the same
  // value succeeds, as the equal-generation tests show.
  if (auto raised = store_.raise_high_water_mark(generation); !raised) {
    return fail(raised.error());
  }
  // A failed sync record is only logged, so the refresh still succeeds and freshness falls back to
  // the bundle's own timestamp.
  record_sync_locked(now);
  logging::info(kLogTarget, "metadata cache updated",
                {{"generation", generation}, {"keys", active_records(*verified)}});
  return RefreshOutcome::updated(generation);
}

std::optional<MetadataBundle> MetadataCache::load(std::span<const std::uint8_t> signing_key) const {
  std::lock_guard lock(mutex_);
  return load_locked(signing_key);
}

Freshness MetadataCache::freshness(std::span<const std::uint8_t> signing_key,
                                   std::uint64_t now) const {
  std::lock_guard lock(mutex_);
  const auto bundle = load_locked(signing_key);
  if (!bundle) return Freshness::never();
  std::uint64_t synced = bundle->timestamp;
  // Only an exact 8-byte file is read as a u64; 7 or 9 bytes leave the bundle timestamp in use.
  if (const auto stored = vemri_agent::private_file::read(synced_path_);
      stored && stored->size() == 8) {
    synced = *sshkey::wire::Reader(*stored).u64();
  }
  // A clock behind the sync time gives age 0 instead of wrapping: synced 5000 and now 4000 give
  // of_age(generation, 0).
  return Freshness::of_age(bundle->generation, now > synced ? now - synced : 0);
}

void MetadataCache::record_sync(std::uint64_t time) {
  std::lock_guard lock(mutex_);
  record_sync_locked(time);
}

// Requires mutex_ to be held. A missing file returns nullopt silently; a failed verification or a
// generation below the mark is logged as an error and refused.
std::optional<MetadataBundle> MetadataCache::load_locked(
    std::span<const std::uint8_t> signing_key) const {
  const auto stored = vemri_agent::private_file::read(bin_path_);
  if (!stored) return std::nullopt;
  auto bundle = MetadataBundle::verify(*stored, signing_key);
  if (!bundle) {
    logging::error(kLogTarget, "cached metadata failed verification; refusing it",
                   {{"error", bundle.error().display()}});
    return std::nullopt;
  }
  if (const std::uint64_t mark = store_.high_water_mark(); bundle->generation < mark) {
    logging::error(kLogTarget, "cached metadata is older than the high-water mark; refusing it",
                   {{"generation", bundle->generation}, {"high_water_mark", mark}});
    return std::nullopt;
  }
  return std::move(*bundle);
}

// Unlike load_locked, this ignores the mark and logs nothing; refresh only asks whether the stored
// bytes still verify as the given generation.
std::optional<std::uint64_t> MetadataCache::cached_generation_locked(
    std::span<const std::uint8_t> signing_key) const {
  const auto stored = vemri_agent::private_file::read(bin_path_);
  if (!stored) return std::nullopt;
  const auto bundle = MetadataBundle::verify(*stored, signing_key);
  if (!bundle) return std::nullopt;
  return bundle->generation;
}

void MetadataCache::record_sync_locked(std::uint64_t time) {
  sshkey::wire::Writer writer;
  writer.u64(time);
  if (auto written = write_private(synced_path_, writer.bytes()); !written) {
    logging::warn(kLogTarget, "could not record the sync time",
                  {{"error", written.error().display()}});
  }
}

// Both files go into one SetAside before the mark is reset with it, so a failed removal leaves the
// mark untouched. The tests show that dropping the result without discard() restores the files and
// the mark.
Result<vemri_agent::private_file::SetAside> forget(
    const vemri_agent::identity::WorkstationIdentityStore& store) {
  vemri_agent::private_file::SetAside history;
  for (const char* name : {kBinFile, kSyncedFile}) {
    if (!history.take(store.dir() / name)) return fail(Error::protocol("cannot remove the cache"));
  }
  if (auto reset = store.reset_high_water_mark(history); !reset) return fail(reset.error());
  return history;
}

}  // namespace vemrid::metadata_cache
