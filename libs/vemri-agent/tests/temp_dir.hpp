/*
 * Makes a fresh, uniquely named directory below the system temporary directory when constructed
 * and removes it, with everything in it, when destroyed; copying is deleted, so only one object
 * ever removes it.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vemri_agent::testing {

// A fresh directory below the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemri-agent-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions come back first so that remove_all can enter a directory left unreadable;
    // errors are ignored so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vemri_agent::testing
