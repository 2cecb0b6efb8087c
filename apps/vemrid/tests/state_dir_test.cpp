/*
 * Tests vemrid::state_dir against the environment, setting or clearing each variable through
 * ScopedEnv so every case starts from the process's own values. The cases show the order of
 * choice. A non-empty XDG_DATA_HOME wins. Otherwise the path is built from HOME plus .local/share.
 * When neither is set, the temporary directory is used, named by TMPDIR or defaulting to /tmp. In
 * each case vemri is appended.
 */
#include "vemrid/state_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets one environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  // getenv returns null only for an unset variable, so old_ tells unset apart from empty and the
  // destructor can restore either one.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the exact earlier state, unsetting the variable if it had been unset.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted, so two destructors never restore the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // name_ points at the caller's string, which must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  const char* what;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> tmpdir;
  std::string expected;
};

TEST(StateDir, FollowsTheEnvironment) {
  const Case cases[] = {
      {"data home wins over home", "/data/d", "/home/h", std::nullopt, "/data/d/vemri"},
      {"data home is used unchanged", "rel/dir", std::nullopt, std::nullopt, "rel/dir/vemri"},
      {"empty data home counts as unset", "", "/home/h", std::nullopt,
       "/home/h/.local/share/vemri"},
      {"unset data home", std::nullopt, "/home/h", std::nullopt, "/home/h/.local/share/vemri"},
      {"empty home gives a relative base", std::nullopt, "", std::nullopt, ".local/share/vemri"},
      {"neither set: temporary directory", std::nullopt, std::nullopt, std::nullopt, "/tmp/vemri"},
      {"neither set: TMPDIR names it", std::nullopt, std::nullopt, "/var/tmp/x",
       "/var/tmp/x/vemri"},
  };
  // The three ScopedEnv objects are destroyed at the end of each iteration, in reverse order, so
  // no case sees another's values.
  for (const auto& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(vemrid::state_dir(), std::filesystem::path(c.expected)) << c.what;
  }
}

TEST(StateDir, IsStableAndCreatesNothing) {
  // The pid in the name keeps concurrent runs from sharing a path.
  const auto base =
      std::filesystem::temp_directory_path() / ("state-dir-test-" + std::to_string(::getpid()));
  ScopedEnv data("XDG_DATA_HOME", base.string());
  EXPECT_EQ(vemrid::state_dir(), vemrid::state_dir());
  EXPECT_EQ(vemrid::state_dir(), base / "vemri");
  // The base must still not exist, showing that state_dir only computes a path.
  EXPECT_FALSE(std::filesystem::exists(base));
}

TEST(StateDir, IsRecomputedAtEveryCall) {
  ScopedEnv data("XDG_DATA_HOME", "/first");
  EXPECT_EQ(vemrid::state_dir(), std::filesystem::path("/first/vemri"));
  // The inner object is destroyed first, restoring /first; the outer one then restores the
  // original value.
  ScopedEnv again("XDG_DATA_HOME", "/second");
  EXPECT_EQ(vemrid::state_dir(), std::filesystem::path("/second/vemri"));
}

}  // namespace
