#include <unistd.h>

#include "vemri_agent/private_file.hpp"
#include "vemrid/metadata_cache.hpp"

namespace vemrid::metadata_cache {

namespace private_file = vemri_agent::private_file;

Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto temporary = path;
  temporary += ".tmp";
  const auto replaced = private_file::replace(path, temporary, bytes);
  if (replaced) return {};
  if (replaced.error() == private_file::Step::restrict) {
    return vemri_core::fail(vemri_core::Error::protocol("cannot restrict the cache"));
  }
  // No temporary file is left behind, not even a complete one whose rename failed.
  if (replaced.error() == private_file::Step::rename) ::unlink(temporary.c_str());
  return vemri_core::fail(vemri_core::Error::protocol("cannot write the cache"));
}

}  // namespace vemrid::metadata_cache
