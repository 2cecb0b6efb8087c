#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemrid/metadata_cache.hpp"

// Fetching the phone's signed metadata into the cache: the reconnecting link does it when it
// links and at every interval, the control server after a generated key.
namespace vemrid::metadata_refresh {

// What one caller says of each outcome, under its own log target: at WARN with the error when
// the fetch failed or the cache refused the bundle, at INFO with the generation when the cache
// took a newer one ("metadata unchanged" at DEBUG otherwise).
struct Report {
  std::string_view target;
  std::string_view not_fetched;
  std::string_view not_accepted;
  std::string_view updated;
};

// Stores the fetched bundle, verified with the paired phone's signing key, in the cache; the
// outcome is only logged.
boost::asio::awaitable<void> refresh(
    boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> fetched,
    metadata_cache::MetadataCache& cache, std::span<const std::uint8_t> signing_key,
    const Report& report);

}  // namespace vemrid::metadata_refresh
