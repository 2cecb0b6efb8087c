/*
 * Current wall-clock time in whole Unix seconds, floored, with any time before the epoch clamped
 * to 0.
 */
#include <chrono>

#include "vemrid/metadata_cache.hpp"

namespace vemrid::metadata_cache {

std::uint64_t now_unix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vemrid::metadata_cache
