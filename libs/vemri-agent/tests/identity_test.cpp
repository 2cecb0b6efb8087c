/*
 * Tests a workstation identity store that keeps a 32-byte private key, a pairing record and a
 * high-water mark as files in an owner-only state directory, along with the helpers that read and
 * write such private files. Writes go to a sibling temporary file named after the target's stem
 * with a ".tmp" extension, which is then renamed over the target. Each fixture test opens a fresh
 * store in the "state" subdirectory of its own temporary directory, and it can reopen that
 * directory to check what persists between instances. The helpers below read and write raw bytes
 * and stat a path's mode or inode so that file layout, permissions and replacement can be checked
 * directly.
 */
#include "vemri_agent/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "test_support/odd_files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vemri_agent::identity::PairingRecord;
using vemri_agent::identity::WorkstationIdentityStore;
using vemri_core::Bytes;
using vemri_core::Error;

::mode_t mode_of(const fs::path& p) {
  // The mask keeps the permission bits plus setuid, setgid and sticky and drops the file-type
  // bits, so a directory's mode compares equal to 0700; EXPECT is used because ASSERT cannot
  // appear in a function that returns a value.
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

::ino_t inode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

Bytes contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as empty, because the failed stream's iterator already
  // equals the end iterator.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const Bytes& bytes) {
  // Truncating matters when a test overwrites a longer file with a shorter one.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class IdentityStore : public ::testing::Test {
 protected:
  WorkstationIdentityStore open() {
    auto store = WorkstationIdentityStore::open(dir_.path() / "state");
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }
  fs::path file(const char* name) const { return dir_.path() / "state" / name; }

  test_support::TempDir dir_;
};

// Missing parent directories are created, and a directory that already exists with mode 0755 is
// tightened to 0700 rather than refused.
TEST_F(IdentityStore, OpenCreatesAndRestrictsTheDirectory) {
  const auto nested = dir_.path() / "a" / "b" / "vemri";
  ASSERT_TRUE(WorkstationIdentityStore::open(nested).has_value());
  EXPECT_EQ(mode_of(nested), 0700u);

  fs::create_directory(dir_.path() / "loose");
  ::chmod((dir_.path() / "loose").c_str(), 0755);
  auto store = WorkstationIdentityStore::open(dir_.path() / "loose");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(mode_of(dir_.path() / "loose"), 0700u);
  EXPECT_EQ(store->dir(), dir_.path() / "loose");
  // Protection level 0 goes with the permissions-only description checked next.
  EXPECT_EQ(store->protection(), 0);
  EXPECT_EQ(store->protection_description(),
            "file permissions only (no protection from same-user malware)");
}

// A regular file at the path, or a path beneath a regular file, can never become a directory, and
// both cases give the same protocol error.
TEST_F(IdentityStore, OpenFailsWhereNoDirectoryCanBe) {
  put(dir_.path() / "plain", {1});
  EXPECT_EQ(WorkstationIdentityStore::open(dir_.path() / "plain").error(),
            Error::protocol("cannot create the state directory"));
  EXPECT_EQ(WorkstationIdentityStore::open(dir_.path() / "plain" / "below").error(),
            Error::protocol("cannot create the state directory"));
}

TEST_F(IdentityStore, IdentityIsCreatedOnceAndThenReloaded) {
  const auto store = open();
  auto first = store.identity();
  ASSERT_TRUE(first.has_value());
  // The first identity() call generates the key and stores it as 32 raw bytes; the absence of
  // workstation.tmp shows the temporary file was renamed into place.
  const auto key = contents(file("workstation.key"));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, Bytes(first->private_key().begin(), first->private_key().end()));
  EXPECT_EQ(mode_of(file("workstation.key")), 0600u);
  EXPECT_FALSE(fs::exists(file("workstation.tmp")));

  // A second store reads the same key back instead of generating a new one, and the file's bytes
  // stay unchanged.
  auto second = open().identity();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::ranges::equal(first->public_key(), second->public_key()));
  EXPECT_EQ(contents(file("workstation.key")), key);
}

TEST_F(IdentityStore, DamagedKeyFileIsAnErrorAndIsLeftAlone) {
  const auto store = open();
  // The sizes 0, 31 and 33 sit on either side of the required 32; the unchanged contents show that
  // a damaged key is reported, not replaced.
  for (const std::size_t size : {0u, 31u, 33u}) {
    const Bytes damaged(size, 0x42);
    put(file("workstation.key"), damaged);
    EXPECT_EQ(store.identity().error(), Error::malformed("static private key must be 32 bytes"))
        << size;
    EXPECT_EQ(contents(file("workstation.key")), damaged);
  }
  fs::remove(file("workstation.key"));
  // A directory at the key path fails at the read step instead of the size check.
  fs::create_directory(file("workstation.key"));
  EXPECT_EQ(store.identity().error(), Error::protocol("cannot read private state"));
}

// A link whose target has gone (a moved home directory, an unmounted key store) is the key a
// pairing pins, gone astray: a new key in its place would silently break that pairing.
TEST_F(IdentityStore, DanglingKeyLinkIsAnErrorAndIsLeftAlone) {
  const auto store = open();
  const auto target = dir_.path() / "elsewhere" / "workstation.key";
  // The link's target does not exist yet, so stat through the link fails while the link itself
  // remains.
  fs::create_symlink(target, file("workstation.key"));
  EXPECT_EQ(store.identity().error(),
            Error::protocol("workstation.key is a symbolic link to nothing"));
  EXPECT_TRUE(fs::is_symlink(file("workstation.key")));
  EXPECT_EQ(fs::read_symlink(file("workstation.key")), target);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(file("workstation.tmp")));

  // Once the target is back, the key behind the link is the identity.
  fs::create_directory(target.parent_path());
  const Bytes key(32, 0x42);
  put(target, key);
  auto identity = store.identity();
  ASSERT_TRUE(identity.has_value()) << identity.error().display();
  EXPECT_TRUE(std::ranges::equal(identity->private_key(), key));
  EXPECT_TRUE(fs::is_symlink(file("workstation.key")));
}

TEST_F(IdentityStore, PairingRoundTripsInItsLayout) {
  const auto store = open();
  // A missing pairing file reads as an empty optional, not as an error.
  EXPECT_EQ(store.pairing().value(), std::nullopt);

  const PairingRecord record{{1, 2, 3}, {4, 5}, "Pixel \xC3\xA9", 0x0102030405060708};
  ASSERT_TRUE(store.set_pairing(record).has_value());
  // Each of the first three fields is a 4-byte big-endian length followed by its bytes: 3 then 1 2
  // 3, 2 then 4 5, and 8 then the name's 8 UTF-8 bytes, because the accented letter takes two; the
  // time follows as 8 big-endian bytes.
  const Bytes expected = {0,   0,   0,   3,   1,   2,   3,    0,    0, 0, 2, 4, 5, 0, 0, 0, 8,
                          'P', 'i', 'x', 'e', 'l', ' ', 0xC3, 0xA9, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(contents(file("pairing.bin")), expected);
  EXPECT_EQ(mode_of(file("pairing.bin")), 0600u);
  EXPECT_EQ(store.pairing().value(), record);

  const PairingRecord replacement{{9}, {}, "other", 7};
  ASSERT_TRUE(store.set_pairing(replacement).has_value());
  // The replacement has an empty second field, and a newly opened store reads it back.
  EXPECT_EQ(open().pairing().value(), replacement);
}

TEST_F(IdentityStore, MalformedPairingFilesAreRefused) {
  const auto store = open();
  // The three zero lengths take 12 bytes and the time 9 takes 8 more, for 20 in all.
  const Bytes empty_record = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const Error truncated = Error::malformed("truncated pairing record");
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<Error> error;
  } cases[] = {
      {"three empty fields and a time", empty_record, std::nullopt},
      {"one byte after the time",
       [&] {
         auto b = empty_record;
         b.push_back(0);
         return b;
       }(),
       truncated},
      {"time cut short", Bytes(empty_record.begin(), empty_record.end() - 1), truncated},
      {"ends inside a length field", {0, 0, 0, 0, 0, 0}, truncated},
      {"length beyond the end", {0, 0, 0, 9, 1}, truncated},
      {"empty file", {}, truncated},
      {"name not utf-8",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       Error::malformed("pairing name is not utf-8")},
  };
  for (const auto& c : cases) {
    put(file("pairing.bin"), c.bytes);
    const auto pairing = store.pairing();
    if (c.error) {
      EXPECT_EQ(pairing.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(pairing.has_value()) << c.what;
      EXPECT_EQ(*pairing, (PairingRecord{{}, {}, "", 9})) << c.what;
    }
  }
}

TEST_F(IdentityStore, HighWaterMarkOnlyRises) {
  const auto store = open();
  // With no file present the mark reads as 0.
  EXPECT_EQ(store.high_water_mark(), 0u);
  ASSERT_TRUE(store.raise_high_water_mark(5).has_value());
  // The mark is stored as 8 big-endian bytes.
  EXPECT_EQ(contents(file("metadata.hwm")), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(mode_of(file("metadata.hwm")), 0600u);

  // An equal or lower value writes nothing: every write would put a new file in place.
  const auto inode = inode_of(file("metadata.hwm"));
  EXPECT_TRUE(store.raise_high_water_mark(5).has_value());
  EXPECT_TRUE(store.raise_high_water_mark(4).has_value());
  EXPECT_EQ(inode_of(file("metadata.hwm")), inode);
  EXPECT_EQ(store.high_water_mark(), 5u);

  ASSERT_TRUE(store.raise_high_water_mark(0x1122334455667788).has_value());
  // The big-endian order can be seen byte for byte: 0x11 comes first.
  EXPECT_EQ(contents(file("metadata.hwm")),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(store.high_water_mark(), 0x1122334455667788u);
}

TEST_F(IdentityStore, ResetMarkStartsAfresh) {
  const auto store = open();
  ASSERT_TRUE(store.raise_high_water_mark(7).has_value());
  {
    // Given up: the earlier mark comes back.
    vemri_agent::private_file::SetAside earlier;
    // The SetAside keeps the earlier mark; leaving scope without discard() restores it.
    ASSERT_TRUE(store.reset_high_water_mark(earlier).has_value());
    EXPECT_EQ(store.high_water_mark(), 0u);
  }
  EXPECT_EQ(store.high_water_mark(), 7u);
  vemri_agent::private_file::SetAside earlier;
  ASSERT_TRUE(store.reset_high_water_mark(earlier).has_value());
  // After discard() the reset stands: the file holds eight zero bytes and no metadata.hwm.old is
  // left behind.
  earlier.discard();
  EXPECT_EQ(contents(file("metadata.hwm")), Bytes(8, 0));
  EXPECT_EQ(mode_of(file("metadata.hwm")), 0600u);
  EXPECT_EQ(store.high_water_mark(), 0u);
  EXPECT_FALSE(fs::exists(file("metadata.hwm.old")));
  // After a reset the mark can rise again from zero, so 1 is accepted.
  ASSERT_TRUE(store.raise_high_water_mark(1).has_value());
  EXPECT_EQ(store.high_water_mark(), 1u);
}

TEST_F(IdentityStore, UnusableHighWaterMarkReadsAsZero) {
  const auto store = open();
  // A 7-byte or 9-byte file is not 8 bytes and reads as zero instead of failing, and a raise over
  // it writes a valid file.
  put(file("metadata.hwm"), Bytes(7, 0xFF));
  EXPECT_EQ(store.high_water_mark(), 0u);
  ASSERT_TRUE(store.raise_high_water_mark(1).has_value());
  EXPECT_EQ(store.high_water_mark(), 1u);
  put(file("metadata.hwm"), Bytes(9, 0xFF));
  EXPECT_EQ(store.high_water_mark(), 0u);
}

TEST_F(IdentityStore, FailedWriteLeavesTheTargetIntact) {
  const auto store = open();
  const PairingRecord record{{1}, {2}, "first", 1};
  ASSERT_TRUE(store.set_pairing(record).has_value());
  const auto before = contents(file("pairing.bin"));

  // A directory where the temporary file would go makes the write fail.
  fs::create_directory(file("pairing.tmp"));
  // The temporary file cannot be created, so the target's bytes and the parsed record stay exactly
  // as before.
  EXPECT_EQ(store.set_pairing({{3}, {4}, "second", 2}).error(),
            Error::protocol("cannot write private state"));
  EXPECT_EQ(contents(file("pairing.bin")), before);
  EXPECT_EQ(store.pairing().value(), record);
  fs::remove(file("pairing.tmp"));

  // A directory at the target makes the rename fail; the temporary file stays behind.
  fs::create_directory(file("metadata.hwm"));
  fs::create_directory(file("metadata.hwm") / "inside");
  // This error differs from the write error and marks a failure at the rename step, after the
  // temporary file was written.
  EXPECT_EQ(store.raise_high_water_mark(3).error(),
            Error::protocol("cannot replace private state"));
  EXPECT_TRUE(fs::is_directory(file("metadata.hwm") / "inside"));
  EXPECT_TRUE(fs::exists(file("metadata.tmp")));
}

TEST(PrivateFiles, WriteReplacesAtomicallyWithOwnerOnlyMode) {
  test_support::TempDir dir;
  const auto target = dir.path() / "secret.bin";
  // With the umask at zero, the 0600 result has to come from write_private itself; the leftover
  // temporary file at 0666 with other bytes must not pass on its mode or its contents.
  const auto old_umask = ::umask(0);
  put(dir.path() / "secret.tmp", {9, 9, 9});
  ::chmod((dir.path() / "secret.tmp").c_str(), 0666);
  const Bytes bytes = {1, 2, 3};
  EXPECT_TRUE(vemri_agent::identity::write_private(target, bytes).has_value());
  ::umask(old_umask);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(vemri_agent::identity::read_private(target).value(), bytes);
  EXPECT_FALSE(fs::exists(dir.path() / "secret.tmp"));

  EXPECT_EQ(vemri_agent::identity::read_private(dir.path() / "missing").error(),
            Error::protocol("cannot read private state"));
  // restrict fails on a path that does not exist.
  EXPECT_EQ(vemri_agent::identity::restrict(dir.path() / "missing", 0600).error(),
            Error::protocol("cannot restrict permissions"));
}

// read_private on a thread of its own. A reader stuck on a FIFO fails the test and is then
// released by a writer that comes and goes.
vemri_core::Result<Bytes> read_unblocked(const fs::path& p) {
  auto read =
      test_support::read_promptly(p, [&] { return vemri_agent::identity::read_private(p); });
  EXPECT_TRUE(read.in_time) << p << " blocked the reader";
  return std::move(read.result);
}

TEST(PrivateFiles, ReadsOnlyRegularFilesOfAtMostOneMebibyte) {
  test_support::TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  // A FIFO would block an ordinary open for reading, /dev/zero never ends, and /dev/null and the
  // directory are not regular files; all four are refused with one error.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero"));
  fs::create_symlink("/dev/null", at("null"));
  fs::create_directory(at("directory"));
  // Exactly 1 MiB is accepted and 1 MiB plus one byte is refused.
  put(at("largest"), Bytes(1 << 20, 0x5A));
  put(at("too-large"), Bytes((1 << 20) + 1, 0x5A));
  // A link to a regular file is followed and read, unlike a link at the temporary path in the last
  // test.
  fs::create_symlink(at("largest"), at("link-to-largest"));

  const struct {
    const char* name;
    std::size_t size;  // of what is read; 0 for a refusal
  } cases[] = {
      {"fifo", 0},
      {"zero", 0},
      {"null", 0},
      {"directory", 0},
      {"largest", 1 << 20},
      {"too-large", 0},
      {"link-to-largest", 1 << 20},
  };
  for (const auto& c : cases) {
    // The trace labels each failure with the case's name.
    SCOPED_TRACE(c.name);
    const auto read = read_unblocked(at(c.name));
    if (c.size == 0) {
      EXPECT_EQ(read.error(), Error::protocol("cannot read private state"));
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->size(), c.size);
    }
  }
}

TEST(PrivateFiles, TemporaryFileIsNeverFollowedThroughALink) {
  test_support::TempDir dir;
  put(dir.path() / "elsewhere", {7});
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "key.tmp");
  // A link at the temporary path makes the write fail instead of writing through it, so the file
  // it points to keeps its single byte.
  EXPECT_EQ(vemri_agent::identity::write_private(dir.path() / "key.bin", Bytes{1}).error(),
            Error::protocol("cannot write private state"));
  EXPECT_EQ(contents(dir.path() / "elsewhere"), Bytes{7});
}

}  // namespace
