#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pair_test {

// Points TMPDIR at a directory for one test and restores it afterwards.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace pair_test
