/*
 * Runs private_file's replace and Staged under both leftover policies. It checks that a hard link
 * left at the temporary name is never written through, and that the target is 0600 under any
 * umask. It also checks that an uncommitted Staged file leaves no temporary behind. A separate
 * test reads a state file through whatever odd thing may stand at its name, and must never block.
 */
#include "vemri_agent/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/temp_dir.hpp"
#include "text/text.hpp"
#include "vemri_core/metadata.hpp"

namespace {

namespace fs = std::filesystem;
namespace private_file = vemri_agent::private_file;
using private_file::Leftover;
using vemri_core::Bytes;

Bytes contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

::mode_t mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits and drops the file-type bits, so a regular file's mode compares
  // equal to 0600.
  return st.st_mode & 07777;
}

class PrivateFile : public ::testing::TestWithParam<Leftover> {
 protected:
  test_support::TempDir dir_;
  fs::path target_ = dir_.path() / "state.bin";
  fs::path temporary_ = dir_.path() / "state.tmp";
};

// The file at the temporary name shares its data with other. If replace wrote into that name in
// place, other's bytes 7,7 would change.
TEST_P(PrivateFile, NeverWritesThroughAHardLinkLeftAtTheTemporaryName) {
  const auto other = dir_.path() / "other";
  put(other, {7, 7});
  fs::create_hard_link(other, temporary_);

  ASSERT_TRUE(private_file::replace(target_, temporary_, Bytes{1, 2}, GetParam()));

  EXPECT_EQ(contents(other), (Bytes{7, 7}));
  EXPECT_EQ(contents(target_), (Bytes{1, 2}));
  EXPECT_FALSE(fs::exists(temporary_));
}

TEST_P(PrivateFile, TargetIsOwnerOnlyWhateverTheUmask) {
  // Clears no bits, then group and other, then every bit. The last would leave no permission at
  // all if the mode came from creation under the umask.
  for (const ::mode_t mask : {0000, 0077, 0777}) {
    const auto old_mask = ::umask(mask);
    const auto replaced = private_file::replace(target_, temporary_, Bytes{3}, GetParam());
    ::umask(old_mask);
    ASSERT_TRUE(replaced) << mask;
    EXPECT_EQ(mode_of(target_), 0600u) << mask;
    EXPECT_EQ(contents(target_), Bytes{3}) << mask;
  }
}

// Written but never put in place, the temporary file goes and the target stays as it was.
TEST_P(PrivateFile, AStagedFileLeftUncommittedLeavesNothingBehind) {
  put(target_, {1});
  {
    // The staged object is destroyed at the end of this block without a commit.
    auto staged = private_file::Staged::write(target_, temporary_, Bytes{2}, GetParam());
    ASSERT_TRUE(staged);
    EXPECT_EQ(contents(temporary_), Bytes{2});
  }
  EXPECT_FALSE(fs::exists(temporary_));
  EXPECT_EQ(contents(target_), Bytes{1});

  auto staged = private_file::Staged::write(target_, temporary_, Bytes{3}, GetParam());
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(contents(target_), Bytes{3});
  EXPECT_FALSE(fs::exists(temporary_));
}

// Every TEST_P in this suite runs once for each policy.
INSTANTIATE_TEST_SUITE_P(EitherLeftoverPolicy, PrivateFile,
                         ::testing::Values(Leftover::remove, Leftover::refuse_links));

// Whatever stands at a state file's name, the reader comes back at once: with the file's bytes,
// with nothing when nothing is there, and with nothing and a warning that names the file when
// something other than a file is.
TEST(ReadingAStateFile, AnythingButAFileIsNoFileWithAWarningThatNamesIt) {
  test_support::TempDir dir;
  const auto file = dir.path() / "state.bin";
  // read_promptly gives the read's result along with whether it came back in time.
  const auto read_now = [&] {
    auto read = test_support::read_promptly(file, [&] { return private_file::read(file); });
    EXPECT_TRUE(read.in_time) << "blocked the reader";
    return std::move(read.result);
  };
  for (const auto& odd : test_support::odd_files()) {
    SCOPED_TRACE(odd.what);
    fs::remove_all(file);
    // Odd kinds that cannot be made here are skipped.
    if (!odd.make(file)) continue;
    logging::Capture log;
    EXPECT_EQ(read_now(), std::nullopt);
    const auto warned = log.find("ignoring a state file", logging::Level::Warn);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "vemri_agent::private_file");
    EXPECT_EQ(*warned[0].field("file"), text::to_utf8_lossy(file.native()));
    EXPECT_NE(warned[0].field("reason"), nullptr);
  }

  fs::remove_all(file);
  logging::Capture log;
  EXPECT_EQ(read_now(), std::nullopt);
  // A dangling symlink counts as nothing there: no bytes and no warning.
  fs::create_symlink(dir.path() / "gone", file);
  EXPECT_EQ(read_now(), std::nullopt);
  EXPECT_TRUE(log.events().empty()) << "nothing there is nothing to warn of";

  // A file of exactly kMaxReadSize bytes is still read whole, here through the symlink.
  const Bytes largest(private_file::kMaxReadSize, 0x5A);
  put(dir.path() / "gone", largest);
  EXPECT_EQ(read_now(), largest) << "a link to a file is that file";
  fs::remove(file);
  put(file, {1, 2, 3});
  EXPECT_EQ(read_now(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(log.events().empty());
}

}  // namespace
