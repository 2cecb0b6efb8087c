/*
 * Allocates request ids until the 64-bit maximum.
 */
#include "vemri_core/ids.hpp"

#include <limits>

namespace vemri_core {

Result<std::uint64_t> RequestIdAllocator::allocate() {
  // next_ stays at the maximum, so every later call fails too.
  if (next_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(Error::protocol("request ids exhausted"));
  }
  return next_++;
}

}  // namespace vemri_core
