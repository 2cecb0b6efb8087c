#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bluez/peripheral.hpp"
#include "bluez/session.hpp"
#include "vemri_ble/btle.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_core/error.hpp"

// Finding the phone among the peripherals the adapters report, and connecting to it.
namespace vemri_ble::btle::search {

using Clock = std::chrono::steady_clock;
using search_memory::SearchMemory;

// One Bluetooth session and the adapters a search uses.
struct Radio {
  std::shared_ptr<bluez::Session> session;
  std::vector<bluez::Adapter> adapters;
  bool widened = false;  // every powered adapter, though the paired phone's is one of them
};

// The adapters to search through: the one the paired phone linked through while it is powered
// (unless `widen`), else every powered one.
std::vector<bluez::Adapter> adapters_to_use(std::vector<bluez::Adapter> adapters,
                                            const SearchMemory& memory, bool widen);

// Why the radio could not be opened at all.
inline constexpr vemri_core::Reason kNoSession = "cannot initialise bluetooth";
inline constexpr vemri_core::Reason kNoAdapterList = "cannot enumerate bluetooth adapters";
inline constexpr vemri_core::Reason kNoAdapter = "no bluetooth adapter";
inline constexpr vemri_core::Reason kAdaptersOff = "bluetooth adapter is off";

// The cause of kNoAdapterList when no bluetoothd holds its name on the bus.
inline constexpr std::string_view kNoBluez = "bluetoothd is not running";

// Opens a Bluetooth session of its own and lists the adapters to use. Fails with kNoSession,
// kNoAdapterList, kNoAdapter or kAdaptersOff (every adapter switched off), what the bus said on
// the error as its cause.
boost::asio::awaitable<vemri_core::Result<Radio>> open_radio(const SearchMemory& memory);

// How a reported peripheral stands as a candidate for the phone.
enum class Standing {
  None,      // not the phone (or not now): skipped, avoided, connected by somebody else
  Paired,    // the peripheral that last proved to be the paired phone
  Listed,    // it lists our service
  Fallback,  // it does not list our service, but bluetoothd knew it before the scan and the
             // filtered scan reports it: its services may be a stale cache of the phone's
};

// Sorts the peripherals that events name. Keeps what it learned about each for its own life,
// so that a flood of reports (an unfiltered scan by another program) costs one lookup per
// peripheral, not one per report.
class Candidates {
 public:
  // `known`: the devices bluetoothd had before the scan, not being reported by any scan.
  // `in_use`: the devices (as `device_of` names them) connected then by somebody else's link,
  // through any adapter.
  Candidates(std::vector<bluez::Adapter> adapters, std::set<std::string> known,
             std::set<std::string, std::less<>> in_use = {});

  // The event's peripheral and its standing; none for an event about no peripheral.
  boost::asio::awaitable<std::optional<std::pair<std::string, Standing>>> judge(
      const bluez::AdapterEvent& event, const SkipSet& skip, const SearchMemory& memory);
  // The adapter the peripheral is below, if it is one of ours.
  const bluez::Adapter* adapter_of(std::string_view id) const;

 private:
  std::pair<std::string, Standing> through_the_paired_adapter(const std::string& id,
                                                              Standing standing,
                                                              const SkipSet& skip,
                                                              const SearchMemory& memory) const;

  std::vector<bluez::Adapter> adapters_;
  std::set<std::string> known_;
  std::set<std::string, std::less<>> in_use_;
  // Peripherals seen without our service, whose reports are not looked at again unless they
  // carry services.
  std::set<std::string, std::less<>> strangers_;
};

// The search of one connect_excluding call: scan rounds on every adapter of the radio and
// connect requests, until a connect succeeds or the window that began at `start` is over.
class Search {
 public:
  Search(Radio radio, SkipSet& skip, SearchMemory& memory, const SearchTimings& timings,
         Clock::time_point start, Clock::duration window);

  // The next peripheral connected; connects that fail put the peripheral in the skip set.
  boost::asio::awaitable<vemri_core::Result<bluez::Peripheral>> next_connected();
  const Radio& radio() const { return radio_; }

 private:
  boost::asio::awaitable<vemri_core::Result<bluez::Peripheral>> round(Clock::duration wait);
  boost::asio::awaitable<std::optional<bluez::Peripheral>> first_candidate(Clock::duration wait);
  // Once per search, before its first scan: notes the devices bluetoothd knows, and
  // disconnects the links this process left up.
  boost::asio::awaitable<void> look_around();

  Radio radio_;
  SkipSet& skip_;
  SearchMemory& memory_;
  const SearchTimings& timings_;
  Clock::time_point start_;
  Clock::duration window_;
  std::optional<bluez::AdapterEvents> events_;
  std::optional<Candidates> candidates_;
  bool looked_around_ = false;
  // The session's bus connection closed (the bus went away): the search is over.
  bool bus_lost_ = false;
};

}  // namespace vemri_ble::btle::search
