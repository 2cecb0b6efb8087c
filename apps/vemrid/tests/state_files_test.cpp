// Every file the daemon keeps in its state directory, with something other than the file it
// wrote at its name: each reader comes back at once, finds no usable state there and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "log/log.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/temp_dir.hpp"
#include "text/text.hpp"
#include "vemri_agent/identity.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"
#include "vemrid/metadata_cache.hpp"

namespace {

namespace fs = std::filesystem;
using vemri_agent::identity::WorkstationIdentityStore;
using vemrid::metadata_cache::MetadataCache;

// One state directory, with a verified cached bundle of timestamp 1000 (so that a sync time
// that cannot be read shows as that timestamp).
struct StateDir {
  StateDir() : store(*WorkstationIdentityStore::open(dir.path())), cache(dir.path(), store) {
    EXPECT_TRUE(cache.refresh(phone.bundle(1, 1000, {}), phone.public_key(), 1500));
  }
  test_support::TempDir dir;
  WorkstationIdentityStore store;
  MetadataCache cache;
  vemri_crypto::testing::PhoneSigner phone;
};

struct StateFile {
  const char* name;
  // Reads the state the way the daemon does; true when it found nothing usable.
  std::function<bool(StateDir&)> finds_nothing;
};

const StateFile kStateFiles[] = {
    // Not replaced by a new key: a key a pairing pins stays an error until it is mended.
    {"workstation.key",
     [](StateDir& s) {
       return s.store.identity().error() ==
              vemri_core::Error::protocol("cannot read private state");
     }},
    // The daemon counts a pairing it cannot read as none.
    {"pairing.bin", [](StateDir& s) { return !s.store.pairing(); }},
    {"metadata.hwm", [](StateDir& s) { return s.store.high_water_mark() == 0; }},
    {"metadata.bin", [](StateDir& s) { return !s.cache.load(s.phone.public_key()); }},
    {"metadata.synced",
     [](StateDir& s) { return s.cache.freshness(s.phone.public_key(), 2000).age_secs == 1000; }},
    {"link.held",
     [](StateDir& s) { return vemri_ble::search_memory::kept_in(s.dir.path()).held.empty(); }},
    {"link.phone",
     [](StateDir& s) { return !vemri_ble::search_memory::kept_in(s.dir.path()).paired_phone; }},
};

TEST(StateFiles, AnythingButAFileAtAStateFilesNameIsNoStateAndIsNamedInAWarning) {
  for (const auto& state_file : kStateFiles) {
    for (const auto& odd : test_support::odd_files()) {
      SCOPED_TRACE(std::string(state_file.name) + " is " + std::string(odd.what));
      StateDir state;
      const auto path = state.dir.path() / state_file.name;
      fs::remove(path);
      if (!odd.make(path)) continue;
      logging::Capture log;
      const auto read =
          test_support::read_promptly(path, [&] { return state_file.finds_nothing(state); });
      EXPECT_TRUE(read.in_time) << "blocked the reader";
      EXPECT_TRUE(read.result);
      const auto warned = log.find("ignoring a state file", logging::Level::Warn);
      EXPECT_FALSE(warned.empty());
      if (!warned.empty()) {
        EXPECT_EQ(*warned[0].field("file"), text::to_utf8_lossy(path.native()));
      }
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "left for its owner to look at";
    }
  }
}

}  // namespace
