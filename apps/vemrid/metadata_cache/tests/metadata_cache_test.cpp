/*
 * Tests the metadata cache against a real WorkstationIdentityStore in a temporary directory.
 * Bundles are signed with a test phone key, and the checks cover files on disk, the high-water
 * mark, file modes and captured log events. Table tests give each case its own TempDir and store,
 * so no case inherits another's mark or files; the fixture's cache_ serves the single-scenario
 * tests. Together they pin refresh's acceptance rules, the write-before-mark order, load's
 * refusals, freshness thresholds and texts, concurrency, forget with its undo, and write_private's
 * handling of links and missing directories.
 */
#include "vemrid/metadata_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "sshkey/wire.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using vemri_agent::identity::WorkstationIdentityStore;
using vemri_core::Bytes;
using vemri_crypto::metadata::MetadataRecord;
using vemri_crypto::testing::PhoneSigner;
using vemrid::metadata_cache::Freshness;
using vemrid::metadata_cache::MetadataCache;
using vemrid::metadata_cache::RefreshOutcome;

// Reads the whole file as bytes; a missing file yields an empty vector, not an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites, then sets the mode explicitly so tests can plant loose permissions such
// as 0644.
void write_file(const fs::path& path, const Bytes& bytes, fs::perms mode = fs::perms(0600)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, mode);
}

// The same encoding refresh writes to metadata.synced, so file contents can be compared byte for
// byte.
Bytes u64_bytes(std::uint64_t value) {
  sshkey::wire::Writer writer;
  writer.u64(value);
  return writer.take();
}

// A record of an Ed25519 key known by its name alone.
MetadataRecord record(std::string name, vemri_core::KeyState state = vemri_core::KeyState::Active) {
  // The blob is derived from the name, so records are distinct and predictable.
  const std::string blob = "ssh-ed25519 blob of " + name;
  return {Bytes(blob.begin(), blob.end()), std::move(name), vemri_core::KeyAlgorithm::ed25519(),
          state};
}

unsigned mode_of(const fs::path& path) {
  // Masks off the file-type bits so the value compares directly with octal modes such as 0600u.
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

class MetadataCacheTest : public ::testing::Test {
 protected:
  // dir_ is declared before store_, so the directory exists when the store opens it. The cache
  // receives its own store object, yet the tests read the mark back through store_.
  MetadataCacheTest() : store_(*WorkstationIdentityStore::open(dir_.path())) {
    cache_ = std::make_unique<MetadataCache>(dir_.path(), store_);
  }

  fs::path bin() const { return dir_.path() / "metadata.bin"; }
  fs::path synced() const { return dir_.path() / "metadata.synced"; }
  // An ASSERT inside a void helper returns from this helper only, not from the calling test.
  void set_mark(std::uint64_t mark) { ASSERT_TRUE(store_.raise_high_water_mark(mark)); }
  // A signed bundle that holds one key, "laptop".
  Bytes signed_bundle(std::uint64_t generation, std::uint64_t timestamp) const {
    return phone_.bundle(generation, timestamp, {record("laptop")});
  }
  // A signed bundle of the generation with the phone's timestamp 1000, stored as the cache.
  void store_bundle(std::uint64_t generation) {
    write_file(bin(), signed_bundle(generation, 1000));
  }

  TempDir dir_;
  WorkstationIdentityStore store_;
  std::unique_ptr<MetadataCache> cache_;
  PhoneSigner phone_;
  logging::Capture log_;
};

// Construction alone must not create either file.
TEST_F(MetadataCacheTest, PathsAreInTheStateDirectoryAndNothingIsTouched) {
  EXPECT_EQ(cache_->bin_path(), bin());
  EXPECT_EQ(cache_->synced_path(), synced());
  EXPECT_FALSE(fs::exists(bin()));
  EXPECT_FALSE(fs::exists(synced()));
}

TEST_F(MetadataCacheTest, RefreshFollowsTheHighWaterMark) {
  struct Case {
    const char* name;
    std::uint64_t mark;
    std::uint64_t generation;
    std::optional<RefreshOutcome> outcome;  // none: refused
    const char* error;
    const char* event;
    std::uint64_t mark_after;
    bool bin_written;
    bool synced_written;
  };
  // The "equal generation, nothing cached" case takes the mend path: with mark 5 and no
  // metadata.bin, the bundle is written and updated(5) is returned.
  const Case cases[] = {
      {"generation 0", 0, 0, std::nullopt, "malformed message: metadata carries no generation",
       "refusing metadata with no generation", 0, false, false},
      {"equal generation, nothing cached", 5, 5, RefreshOutcome::updated(5), "",
       "metadata cache updated", 5, true, true},
      {"newer generation", 5, 6, RefreshOutcome::updated(6), "", "metadata cache updated", 6, true,
       true},
      {"older generation", 5, 4, std::nullopt,
       "refused by policy: metadata generation is not newer than the high-water mark",
       "refusing metadata older than the high-water mark", 5, false, false},
      {"first bundle", 0, 1, RefreshOutcome::updated(1), "", "metadata cache updated", 1, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = *WorkstationIdentityStore::open(dir.path());
    // Raising to 0 must also succeed, for the generation-0 and first-bundle cases.
    ASSERT_TRUE(store.raise_high_water_mark(c.mark));
    MetadataCache cache(dir.path(), store);
    log_.clear();
    const auto bundle = signed_bundle(c.generation, 1000);

    const auto outcome = cache.refresh(bundle, phone_.public_key(), 4242);

    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().display(), c.error);
    }
    EXPECT_EQ(store.high_water_mark(), c.mark_after);
    EXPECT_EQ(fs::exists(cache.bin_path()), c.bin_written);
    if (c.bin_written) {
      EXPECT_EQ(read_file(cache.bin_path()), bundle);
    }
    EXPECT_EQ(fs::exists(cache.synced_path()), c.synced_written);
    if (c.synced_written) {
      EXPECT_EQ(read_file(cache.synced_path()), u64_bytes(4242));
    }
    // Each case logs exactly one event, or none when event is empty.
    EXPECT_EQ(log_.events().size(), *c.event ? 1u : 0u);
    if (*c.event) {
      EXPECT_EQ(log_.count(c.event), 1u);
    }
  }
}

TEST_F(MetadataCacheTest, EventsCarryTheirFields) {
  set_mark(5);
  // Generation 4 below mark 5 is refused and logged with both numbers as fields.
  ASSERT_FALSE(cache_->refresh(signed_bundle(4, 1000), phone_.public_key(), 10));
  const auto refused =
      log_.find("refusing metadata older than the high-water mark", logging::Level::Warn);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].target, "vemrid::metadata_cache");
  EXPECT_EQ(*refused[0].field("generation"), "4");
  EXPECT_EQ(*refused[0].field("high_water_mark"), "5");

  const auto bundle = phone_.bundle(
      6, 1000,
      {record("a"), record("b", vemri_core::KeyState::Deleted), record("c"),
       record("d", vemri_core::KeyState::Deleted), record("e", vemri_core::KeyState::Deleted)});
  ASSERT_TRUE(cache_->refresh(bundle, phone_.public_key(), 10));
  const auto updated = log_.find("metadata cache updated", logging::Level::Info);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(*updated[0].field("generation"), "6");
  EXPECT_EQ(*updated[0].field("keys"), "2");  // the Active records only
}

TEST_F(MetadataCacheTest, EqualGenerationOnlyRecordsTheSync) {
  store_bundle(5);
  const auto cached = read_file(bin());
  // The loosened mode shows that the unchanged path never rewrites metadata.bin.
  fs::permissions(bin(), fs::perms(0644));
  set_mark(5);
  // Timestamp 2000 differs from the cached 1000, yet the disk keeps the cached bytes, because only
  // the generation is compared.
  const auto outcome = cache_->refresh(signed_bundle(5, 2000), phone_.public_key(), 77);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, RefreshOutcome::unchanged());
  EXPECT_EQ(read_file(bin()), cached);
  EXPECT_EQ(mode_of(bin()), 0644u);
  EXPECT_EQ(read_file(synced()), u64_bytes(77));
}

// The cache lost the bundle of the mark's generation: the phone's verified copy of it takes its
// place, or the key list would stay unknown until the phone's generation rises.
TEST_F(MetadataCacheTest, EqualGenerationMendsACacheThatLostItsBundle) {
  PhoneSigner other;
  // Each case makes the stored file fail to verify as generation 5: no file, bad bytes, another
  // phone's key, or a valid bundle of generation 4.
  const struct {
    const char* name;
    std::optional<Bytes> cached;  // none: no metadata.bin
  } cases[] = {
      {"missing", std::nullopt},
      {"damaged", Bytes{1, 2, 3}},
      {"signed by another phone", other.bundle(5, 1000, {record("laptop")})},
      {"an older bundle copied back", signed_bundle(4, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = *WorkstationIdentityStore::open(dir.path());
    ASSERT_TRUE(store.raise_high_water_mark(5));
    MetadataCache cache(dir.path(), store);
    // Mode 0644 lets the check below show the file was replaced through write_private, which
    // leaves 0600.
    if (c.cached) write_file(cache.bin_path(), *c.cached, fs::perms(0644));
    log_.clear();
    const auto bundle = signed_bundle(5, 2000);

    const auto outcome = cache.refresh(bundle, phone_.public_key(), 78);

    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, RefreshOutcome::updated(5));
    EXPECT_EQ(read_file(cache.bin_path()), bundle);
    EXPECT_EQ(mode_of(cache.bin_path()), 0600u);
    EXPECT_EQ(read_file(cache.synced_path()), u64_bytes(78));
    EXPECT_EQ(store.high_water_mark(), 5u);
    EXPECT_EQ(log_.count("metadata cache updated"), 1u);
    // Sync time 78 with now 78 gives age 0, which is Fresh.
    EXPECT_EQ(cache.freshness(phone_.public_key(), 78), Freshness::of_age(5, 0));
  }
}

TEST_F(MetadataCacheTest, RefusesBundlesThatDoNotVerifyWithoutWritingOrLogging) {
  PhoneSigner other;
  auto tampered = signed_bundle(3, 1000);
  tampered[tampered.size() - 70] ^= 1;
  const struct {
    Bytes bundle;
    const char* error;
  } cases[] = {
      {other.bundle(3, 1000, {record("laptop")}),
       "verification failed: metadata was signed by a different phone"},
      {tampered, "verification failed: metadata signature is invalid"},
  };
  for (const auto& c : cases) {
    const auto outcome = cache_->refresh(c.bundle, phone_.public_key(), 10);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), c.error);
  }
  // Verification fails before the lock and before any log call, so nothing reaches disk, the mark
  // stays 0 and no event is recorded.
  EXPECT_FALSE(fs::exists(bin()));
  EXPECT_FALSE(fs::exists(synced()));
  EXPECT_EQ(store_.high_water_mark(), 0u);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(MetadataCacheTest, UpdatedFilesAreReplacedWholeAndOwnerOnly) {
  // A larger file with loose modes shows the new content replaces the old whole and both modes are
  // reset to 0600.
  write_file(bin(), Bytes(4096, 0xAA), fs::perms(0644));
  write_file(synced(), Bytes(3, 0xBB), fs::perms(0666));
  const auto bundle = signed_bundle(1, 1000);

  ASSERT_TRUE(cache_->refresh(bundle, phone_.public_key(), 99));

  EXPECT_EQ(read_file(bin()), bundle);
  EXPECT_EQ(read_file(synced()), u64_bytes(99));
  EXPECT_EQ(mode_of(bin()), 0600u);
  EXPECT_EQ(mode_of(synced()), 0600u);
  // No .tmp sibling may remain after a successful replace.
  EXPECT_FALSE(fs::exists(dir_.path() / "metadata.bin.tmp"));
  EXPECT_FALSE(fs::exists(dir_.path() / "metadata.synced.tmp"));
}

TEST_F(MetadataCacheTest, UnchangedRestrictsOnlyTheSyncFile) {
  store_bundle(5);
  fs::permissions(bin(), fs::perms(0644));
  write_file(synced(), u64_bytes(1), fs::perms(0644));
  set_mark(5);

  // The same generation as the cached bundle takes the unchanged path, which rewrites only
  // metadata.synced.
  ASSERT_TRUE(cache_->refresh(signed_bundle(5, 1000), phone_.public_key(), 99));

  EXPECT_EQ(mode_of(bin()), 0644u);
  EXPECT_EQ(mode_of(synced()), 0600u);
}

TEST_F(MetadataCacheTest, FailedSyncRecordIsLoggedAndTheRefreshStillSucceeds) {
  // A directory where the temporary file must go makes every write of metadata.synced fail.
  fs::create_directory(dir_.path() / "metadata.synced.tmp");
  const auto outcome = cache_->refresh(signed_bundle(1, 1000), phone_.public_key(), 99);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, RefreshOutcome::updated(1));
  const auto warned = log_.find("could not record the sync time", logging::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("error"), "protocol violation: cannot write the cache");
  // The bundle's own timestamp is the age source.
  EXPECT_EQ(cache_->freshness(phone_.public_key(), 1100), Freshness::of_age(1, 100));
}

TEST_F(MetadataCacheTest, FailedBundleWriteLeavesTheMark) {
  // A directory at the temporary name makes the bundle write fail before the mark is raised, so
  // the mark stays 0 and no sync time is written.
  fs::create_directory(dir_.path() / "metadata.bin.tmp");
  const auto outcome = cache_->refresh(signed_bundle(1, 1000), phone_.public_key(), 99);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "protocol violation: cannot write the cache");
  EXPECT_EQ(store_.high_water_mark(), 0u);
  EXPECT_FALSE(fs::exists(synced()));
}

TEST_F(MetadataCacheTest, LoadRefusesWhatDoesNotVerifyOrIsBelowTheMark) {
  EXPECT_FALSE(cache_->load(phone_.public_key()));  // missing: no event
  EXPECT_TRUE(log_.events().empty());

  auto tampered = signed_bundle(5, 1000);
  tampered[40] ^= 1;  // in the generation
  write_file(bin(), tampered);
  EXPECT_FALSE(cache_->load(phone_.public_key()));
  const auto refused =
      log_.find("cached metadata failed verification; refusing it", logging::Level::Error);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("error"), "verification failed: metadata signature is invalid");

  // An intact bundle of generation 4 verifies, so only the mark check rejects it.
  store_bundle(4);
  set_mark(5);
  EXPECT_FALSE(cache_->load(phone_.public_key()));
  const auto older = log_.find("cached metadata is older than the high-water mark; refusing it",
                               logging::Level::Error);
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(*older[0].field("generation"), "4");
  EXPECT_EQ(*older[0].field("high_water_mark"), "5");
  // freshness goes through load_locked, so a refused bundle reads as never synchronised.
  EXPECT_EQ(cache_->freshness(phone_.public_key(), 2000), Freshness::never());
}

// Neither a FIFO nor an endless device at the cache's place holds up or ends the daemon: both
// are no cache, and only the warning that names the file is logged.
TEST_F(MetadataCacheTest, SomethingOtherThanAFileIsNoCache) {
  const auto key = phone_.public_key();
  // Opening a FIFO for reading blocks until a writer appears, so load has to decline it without
  // hanging.
  ASSERT_EQ(::mkfifo(bin().c_str(), 0600), 0);
  EXPECT_EQ(cache_->load(key), std::nullopt);
  fs::remove(bin());
  // /dev/zero never reaches end of file, so reading it whole would not finish; it too must count
  // as no cache.
  fs::create_symlink("/dev/zero", bin());
  EXPECT_EQ(cache_->freshness(key, 2000).kind, Freshness::Kind::Never);
  const auto events = log_.events();
  // One warning per call, each naming metadata.bin, and no verification error.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.message, "ignoring a state file");
    EXPECT_EQ(*event.field("file"), bin().string());
  }
}

TEST_F(MetadataCacheTest, LoadAcceptsTheMarkOrAboveAndAnyGenerationWithoutAMark) {
  store_bundle(3);
  const auto loaded = cache_->load(phone_.public_key());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->generation, 3u);
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->records[0].name, "laptop");
  set_mark(3);
  // A generation equal to the mark is accepted, and 7 above it as well.
  EXPECT_TRUE(cache_->load(phone_.public_key()));
  store_bundle(7);
  EXPECT_TRUE(cache_->load(phone_.public_key()));
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(MetadataCacheTest, FreshnessMeasuresTheAgeOfTheLastSync) {
  // The stored bundle's own timestamp is 1000.
  struct Case {
    const char* name;
    std::optional<Bytes> synced;
    std::uint64_t now;
    Freshness expected;
  };
  // Lengths on either side of 8 check that only an exact u64 file is read.
  const Bytes seven(7, 0), nine(9, 0);
  const Case cases[] = {
      {"no sync file: the bundle's timestamp", std::nullopt, 1500, Freshness::of_age(2, 500)},
      {"sync file", u64_bytes(5000), 5060, Freshness::of_age(2, 60)},
      {"7 bytes: the bundle's timestamp", seven, 1500, Freshness::of_age(2, 500)},
      {"9 bytes: the bundle's timestamp", nine, 1500, Freshness::of_age(2, 500)},
      {"clock earlier than the sync", u64_bytes(5000), 4000, Freshness::of_age(2, 0)},
      {"exactly 14 days", u64_bytes(5000), 5000 + 1209600, {Freshness::Kind::Fresh, 2, 1209600}},
      {"a second more", u64_bytes(5000), 5000 + 1209601, {Freshness::Kind::Stale, 2, 1209601}},
  };
  store_bundle(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first keeps each case free of the previous case's sync file.
    fs::remove(synced());
    if (c.synced) write_file(synced(), *c.synced);
    EXPECT_EQ(cache_->freshness(phone_.public_key(), c.now), c.expected);
  }
  fs::remove(bin());
  EXPECT_EQ(cache_->freshness(phone_.public_key(), 2000), Freshness::never());
}

TEST(Freshness, Describes) {
  constexpr std::string_view kProtection =
      "file permissions only (no protection from same-user malware)";
  const struct {
    Freshness freshness;
    std::string_view text;
  } cases[] = {
      {Freshness::never(),
       "never synchronised \xE2\x80\x94 connect your Vemri phone to refresh the key database"},
      {Freshness::of_age(12, 30),
       "fresh (generation 12, last synchronised just now; rollback protection: file permissions "
       "only (no protection from same-user malware))"},
      {Freshness::of_age(3, 1209601),
       "STALE (generation 3, last synchronised 14 days ago) \xE2\x80\x94 connect your Vemri "
       "phone to refresh the key database"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.freshness.describe(kProtection), c.text);
  // Never's text is the same whatever protection is passed.
  EXPECT_EQ(Freshness::never().describe("other"), cases[0].text);
}

TEST_F(MetadataCacheTest, ConcurrentRefreshesLeaveTheNewestBundleAndMark) {
  constexpr std::uint64_t kGenerations = 16;
  std::vector<Bytes> bundles;
  // Sixteen distinct generations, so the final state must be the highest one, whichever thread ran
  // last.
  for (std::uint64_t g = 1; g <= kGenerations; ++g) bundles.push_back(signed_bundle(g, 1000));
  {
    std::vector<std::jthread> threads;
    for (const auto& bundle : bundles) {
      // Results are ignored: a lower generation arriving after a higher one is expected to be
      // refused.
      threads.emplace_back([&] { (void)cache_->refresh(bundle, phone_.public_key(), 10); });
      // Concurrent loads must never see a half-written file or a bundle below the mark, which the
      // zero error counts below confirm.
      threads.emplace_back([&] { (void)cache_->load(phone_.public_key()); });
    }
  }
  EXPECT_EQ(store_.high_water_mark(), kGenerations);
  EXPECT_EQ(read_file(bin()), bundles.back());
  EXPECT_EQ(log_.count("cached metadata is older than the high-water mark; refusing it"), 0u);
  EXPECT_EQ(log_.count("cached metadata failed verification; refusing it"), 0u);
}

// After forget, the next phone's first bundle is accepted whatever its generation, and its
// history is then held to as before.
TEST_F(MetadataCacheTest, ForgetStartsTheHistoryAfresh) {
  ASSERT_TRUE(cache_->refresh(signed_bundle(3, 1000), phone_.public_key(), 10));
  for (int round = 0; round < 2; ++round) {  // the second time there is nothing to remove
    auto forgotten = vemrid::metadata_cache::forget(store_);
    ASSERT_TRUE(forgotten) << forgotten.error().display();
    // discard commits the removal; without it the set-aside files would come back when forgotten
    // is destroyed.
    forgotten->discard();
    EXPECT_FALSE(fs::exists(bin()));
    EXPECT_FALSE(fs::exists(synced()));
    EXPECT_EQ(store_.high_water_mark(), 0u);
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // No set-aside file with the .old extension may remain after discard.
      EXPECT_NE(entry.path().extension(), ".old") << "left set aside: " << entry.path();
    }
  }

  // A new phone key with mark 0, so its first bundle of generation 1 is accepted.
  PhoneSigner next;
  const auto outcome =
      cache_->refresh(next.bundle(1, 1000, {record("desk")}), next.public_key(), 20);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, RefreshOutcome::updated(1));
  EXPECT_EQ(store_.high_water_mark(), 1u);
  ASSERT_TRUE(cache_->refresh(next.bundle(2, 1000, {record("desk")}), next.public_key(), 30));
  // Generation 1 after 2 is refused, so the mark now holds for the new phone.
  EXPECT_FALSE(cache_->refresh(next.bundle(1, 1000, {record("desk")}), next.public_key(), 40));
}

// Until the new pairing is stored and the history discarded, forgetting can be taken back:
// the bundle, the sync time and the mark are as they were, whatever part of them there was.
TEST_F(MetadataCacheTest, ForgetIsUndoneUnlessDiscarded) {
  const struct {
    const char* name;
    bool cached;  // a bundle and its sync time
    bool marked;  // a mark file
  } cases[] = {{"bundle, sync time and mark", true, true},
               {"a mark alone", false, true},
               {"nothing", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the directory so each case starts with exactly the files it names.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    if (c.cached) {
      ASSERT_TRUE(cache_->refresh(signed_bundle(3, 1000), phone_.public_key(), 10));
    } else if (c.marked) {
      set_mark(3);
    }
    const auto snapshot = [&] {
      std::map<std::string, Bytes> files;
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        files[entry.path().filename().string()] = read_file(entry.path());
      }
      return files;
    };
    const auto earlier = snapshot();
    {
      auto forgotten = vemrid::metadata_cache::forget(store_);
      ASSERT_TRUE(forgotten) << forgotten.error().display();
      EXPECT_EQ(store_.high_water_mark(), 0u);
      EXPECT_FALSE(fs::exists(bin()));
    }
    EXPECT_EQ(snapshot(), earlier);
  }
}

TEST(Forget, ReportsACacheThatCannotBeRemoved) {
  TempDir dir;
  auto store = *WorkstationIdentityStore::open(dir.path());
  ASSERT_TRUE(store.raise_high_water_mark(3));
  // A non-empty directory at metadata.bin cannot be set aside, so forget fails before it touches
  // the mark.
  fs::create_directory(dir.path() / "metadata.bin");
  write_file(dir.path() / "metadata.bin" / "inside", {1});
  const auto forgotten = vemrid::metadata_cache::forget(store);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().display(), "protocol violation: cannot remove the cache");
  EXPECT_EQ(store.high_water_mark(), 3u);
}

TEST(WritePrivate, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  write_file(outside, {9, 9});
  const auto target = dir.path() / "metadata.bin";
  // A symlink at the temporary name must be replaced, not followed, so the outside file keeps its
  // bytes 9, 9.
  fs::create_symlink(outside, dir.path() / "metadata.bin.tmp");

  ASSERT_TRUE(vemrid::metadata_cache::write_private(target, Bytes{1, 2, 3}));

  EXPECT_EQ(read_file(outside), (Bytes{9, 9}));
  EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(WritePrivate, ReportsAMissingDirectory) {
  TempDir dir;
  const auto written =
      vemrid::metadata_cache::write_private(dir.path() / "gone" / "metadata.bin", Bytes{1});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "protocol violation: cannot write the cache");
}

TEST(NowUnix, IsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = vemrid::metadata_cache::now_unix();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  // Allows one second of slack for a tick between the two readings.
  EXPECT_LE(now, static_cast<std::uint64_t>(before) + 1);
}

}  // namespace
