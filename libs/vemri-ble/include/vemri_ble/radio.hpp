#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "vemri_ble/search_memory.hpp"
#include "vemri_core/error.hpp"

// The state of the workstation's radio as far as a search for the phone depends on it.
namespace vemri_ble::radio {

// Why the search that failed so could not use the radio at all, in words a user can act on
// ("no system bus", "bluetoothd is not running", "no bluetooth adapter", "the bluetooth adapter
// is off"), from what the search learned; none when it failed for want of the phone.
std::optional<std::string> problem(const vemri_core::Error& search_failure);
// The same for a search that has not run: opens a Bluetooth session of its own to find out.
boost::asio::awaitable<std::optional<std::string>> problem();

// Waits at most `limit` for a change that may let a search succeed where the last one failed:
// the system bus starting, bluetoothd starting, an adapter appearing or being switched on, or a
// peripheral that lists the phone's service being reported (one the memory does not avoid,
// connected to nobody). It keeps a filtered scan running meanwhile, so that a phone coming back
// is reported. When the last search found the radio unusable and it can be used once the watch
// has begun (bluetoothd came back or an adapter was switched on while the search ended), that is
// the change. True at the first such change, false when the limit is over.
boost::asio::awaitable<bool> watch(std::chrono::steady_clock::duration limit,
                                   const search_memory::SearchMemory& memory,
                                   bool was_unusable = false);

}  // namespace vemri_ble::radio
