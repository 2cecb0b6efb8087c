#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "vemri_agent/identity.hpp"
#include "vemri_agent/phone.hpp"
#include "vemrid/metadata_cache.hpp"

namespace vemrid {

// The daemon's phone client and the link flag that the control server reads.
struct PhoneChoice {
  std::shared_ptr<vemri_agent::phone::PhoneClient> phone;
  std::shared_ptr<std::atomic<bool>> connected;
  // For a daemon that stops, in this order: ends the reconnect task, so that no link comes up
  // behind the stop (within stop_limits::kSearch); then disconnects the live link and whatever
  // a cut-short attempt connected. Nothing to do without a reconnecting link.
  std::function<boost::asio::awaitable<void>()> stop_searching;
  std::function<boost::asio::awaitable<void>()> disconnect;
};

// Unpaired, or paired with VEMRI_NO_BLE present: an UnconnectedPhone with a flag that stays
// false. Otherwise the reconnecting link to the paired phone, its reconnect task started on the
// executor.
PhoneChoice choose_phone(boost::asio::any_io_executor executor,
                         const std::optional<vemri_agent::identity::PairingRecord>& pairing,
                         std::shared_ptr<metadata_cache::MetadataCache> cache);

}  // namespace vemrid
