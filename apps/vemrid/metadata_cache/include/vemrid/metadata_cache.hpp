#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vemri_agent/identity.hpp"
#include "vemri_agent/private_file.hpp"
#include "vemri_core/error.hpp"
#include "vemri_crypto/metadata.hpp"

// The last verified metadata bundle of the paired phone, kept on disk (metadata.bin) with the
// time of the last successful sync (metadata.synced), rollback protection through the identity
// store's high-water mark, and a freshness report. Nothing is held in memory between calls.
namespace vemrid::metadata_cache {

using vemri_core::Result;
using vemri_core::Status;
using vemri_crypto::metadata::MetadataBundle;

inline constexpr std::string_view kLogTarget = "vemrid::metadata_cache";

// A sync older than this many seconds (14 days) makes the cache stale.
inline constexpr std::uint64_t kFreshForSecs = 1209600;

// How fresh the cached key list is. Generation and age (seconds since the last sync) are set
// for Fresh and Stale only.
struct Freshness {
  enum class Kind { Never, Fresh, Stale };
  Kind kind = Kind::Never;
  std::uint64_t generation = 0;
  std::uint64_t age_secs = 0;

  static Freshness never() { return {}; }
  // Fresh for an age up to and including kFreshForSecs, Stale beyond.
  static Freshness of_age(std::uint64_t generation, std::uint64_t age_secs);

  // The text of the control status report; protection is the identity store's description.
  std::string describe(std::string_view protection) const;

  friend bool operator==(const Freshness&, const Freshness&) = default;
};

// What an accepted refresh did: stored a newer bundle, or only recorded the sync time.
struct RefreshOutcome {
  enum class Kind { Updated, Unchanged };
  Kind kind = Kind::Unchanged;
  std::uint64_t generation = 0;  // the new generation; Updated only

  static RefreshOutcome updated(std::uint64_t generation) { return {Kind::Updated, generation}; }
  static RefreshOutcome unchanged() { return {}; }

  friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

// Shared by the reconnecting link and the control server, which call it from different tasks
// at once without a lock of their own: the cache serialises its refreshes and loads itself.
class MetadataCache {
 public:
  // Touches no file.
  MetadataCache(const std::filesystem::path& state_dir,
                vemri_agent::identity::WorkstationIdentityStore store);
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // Verifies a fetched bundle against the pinned signing key and stores it when its generation
  // is above the high-water mark (raising the mark); an equal generation only records the sync,
  // and is stored as well when the cache does not hold a verified bundle of that generation.
  Result<RefreshOutcome> refresh(std::span<const std::uint8_t> bundle,
                                 std::span<const std::uint8_t> signing_key, std::uint64_t now);
  // The cached bundle when it verifies and is not older than the mark, else none (refusals are
  // logged).
  std::optional<MetadataBundle> load(std::span<const std::uint8_t> signing_key) const;
  Freshness freshness(std::span<const std::uint8_t> signing_key, std::uint64_t now) const;
  // Records the time of a successful sync; a failure is logged only.
  void record_sync(std::uint64_t time);

  const std::filesystem::path& bin_path() const { return bin_path_; }
  const std::filesystem::path& synced_path() const { return synced_path_; }
  const vemri_agent::identity::WorkstationIdentityStore& store() const { return store_; }

 private:
  std::optional<MetadataBundle> load_locked(std::span<const std::uint8_t> signing_key) const;
  // The generation of the cached bundle when it verifies; none otherwise, without an event.
  std::optional<std::uint64_t> cached_generation_locked(
      std::span<const std::uint8_t> signing_key) const;
  void record_sync_locked(std::uint64_t time);

  std::filesystem::path bin_path_;
  std::filesystem::path synced_path_;
  vemri_agent::identity::WorkstationIdentityStore store_;
  // Held across each whole operation: the work is short synchronous file I/O with no
  // suspension point inside, so a plain mutex serialises it without an async lock's machinery.
  mutable std::mutex mutex_;
};

// The time that refresh() and freshness() take, from the system clock: whole seconds since the
// Unix epoch, 0 when the clock is before it.
std::uint64_t now_unix();

// Starts the phone's rollback history afresh, as a new pairing does: the mark and the cache
// belong to the pairing they came from. The cached bundle and its sync time are set aside,
// then the store's high-water mark goes back to 0, its earlier file set aside too. The result
// puts all of them back unless it is discarded once the new pairing is stored; so does a
// failure part way.
Result<vemri_agent::private_file::SetAside> forget(
    const vemri_agent::identity::WorkstationIdentityStore& store);

// Replaces a cache file whole with the bytes, owner-only (mode 0600): they are written to a
// temporary file beside it (its name with ".tmp" appended), which is then renamed over it, so
// a crash never leaves a torn cache file.
Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace vemrid::metadata_cache
