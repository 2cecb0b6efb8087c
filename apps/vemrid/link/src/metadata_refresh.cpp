/*
 * Awaits a fetched metadata bundle, then hands it to the cache to verify with the signing key at
 * the current Unix time. It logs one line per outcome: a failed fetch or a rejected bundle at
 * WARN, a new generation at INFO, and an unchanged bundle at DEBUG.
 */
#include "vemrid/metadata_refresh.hpp"

#include "log/log.hpp"

namespace vemrid::metadata_refresh {

boost::asio::awaitable<void> refresh(
    boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> fetched,
    metadata_cache::MetadataCache& cache, std::span<const std::uint8_t> signing_key,
    const Report& report) {
  const auto bundle = co_await std::move(fetched);
  if (!bundle) {
    logging::warn(report.target, report.not_fetched, {{"error", bundle.error().display()}});
    co_return;
  }
  const auto outcome = cache.refresh(*bundle, signing_key, metadata_cache::now_unix());
  if (!outcome) {
    logging::warn(report.target, report.not_accepted, {{"error", outcome.error().display()}});
  } else if (outcome->kind == metadata_cache::RefreshOutcome::Kind::Updated) {
    logging::info(report.target, report.updated, {{"generation", outcome->generation}});
  } else {
    logging::debug(report.target, "metadata unchanged");
  }
}

}  // namespace vemrid::metadata_refresh
