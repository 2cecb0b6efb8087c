#include "vemrid/state_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace vemrid {

namespace {

// The system temporary directory as POSIX names it, without touching the file system.
std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

}  // namespace

std::filesystem::path state_dir() {
  std::filesystem::path base;
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && *data_home != '\0') {
    base = data_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    base = std::filesystem::path(home) / ".local/share";
  } else {
    base = temporary_directory();
  }
  return base / "vemri";
}

}  // namespace vemrid
