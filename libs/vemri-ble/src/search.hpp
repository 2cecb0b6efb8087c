#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bluez/peripheral.hpp"
#include "bluez/session.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_ble/search_policy.hpp"
#include "vemri_core/error.hpp"

// Finding the phone among the peripherals the adapters report, and connecting to it, as the
// search's policy (search_policy.hpp) says.
namespace vemri_ble::btle::search {

using Clock = std::chrono::steady_clock;
using search_memory::SearchMemory;
using search_policy::Rank;
using search_policy::SearchTimings;

// One Bluetooth session and the adapters a search uses.
struct Radio {
  std::shared_ptr<bluez::Session> session;
  std::vector<bluez::Adapter> adapters;
  bool widened = false;  // every powered adapter, though the paired phone's is one of them
};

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

// The adapters of those given on which a filtered scan for the phone's service started, and
// why the last one that refused did.
struct Scanning {
  std::vector<bluez::Adapter> adapters;
  std::optional<dbus::Error> refused;
};
boost::asio::awaitable<Scanning> start_scans(const std::vector<bluez::Adapter>& adapters);
// Waits for ever: for a watch that has nothing (left) to watch, which only its caller ends.
boost::asio::awaitable<void> idle();

// A peripheral worth a try, and how it ranks.
struct Candidate {
  std::string id;
  Rank rank;
};

// Sorts the peripherals that events name, by what the events and bluetoothd say of them and the
// policy's ranks. Keeps what it learned about each for its own life, so that a flood of reports
// (an unfiltered scan by another program) costs one lookup per peripheral, not one per report.
class Candidates {
 public:
  Candidates(std::vector<bluez::Adapter> adapters, search_policy::LeftAlone left_alone);

  // Once the search has looked around, before its first scan: the devices bluetoothd had then,
  // not being reported by any scan, and those connected then by somebody else's link.
  void looked_around(std::set<std::string> known, std::set<std::string, std::less<>> in_use);
  // What the search tried and gave up.
  void tried(std::string_view id) { left_alone_.tried(id); }
  bool leaves_alone(std::string_view id, const SearchMemory& memory) const;

  // The event's peripheral as a candidate; none for an event about no peripheral or about one
  // that is none.
  boost::asio::awaitable<std::optional<Candidate>> judge(const bluez::AdapterEvent& event,
                                                         const SearchMemory& memory);
  // The adapter the peripheral is below, if it is one of ours.
  const bluez::Adapter* adapter_of(std::string_view id) const;
  // The peripheral of a candidate, through its adapter.
  std::optional<bluez::Peripheral> peripheral(std::string_view id) const;
  const std::vector<bluez::Adapter>& adapters() const { return adapters_; }

 private:
  std::vector<bluez::Adapter> adapters_;
  search_policy::LeftAlone left_alone_;
  std::set<std::string, std::less<>> known_;
  // Peripherals seen without our service, whose reports are not looked at again unless the
  // policy finds them worth a look.
  std::set<std::string, std::less<>> strangers_;
};

// The first candidate reported that outranks `rank`, watched for beside a try of one candidate
// and judged as the search judges. The watch scans on a Bluetooth session of its own for as long
// as it waits (bluetoothd ends a client's scan when its bus connection closes). Never completes
// when no session, event stream or scan can be had, or none comes.
boost::asio::awaitable<Candidate> outranking(std::shared_ptr<Candidates> candidates, Rank rank,
                                             const SearchMemory& memory);

// The search of one connect_excluding call: scan rounds on every adapter of the radio and
// connect requests, until a connect succeeds or the window that began at `start` is over.
class Search {
 public:
  Search(Radio radio, std::span<const std::string> excluded, SearchMemory& memory,
         const SearchTimings& timings, Clock::time_point start, Clock::duration window);

  // The next candidate: the one the memory was handed by the last search's transport, while it
  // is fresh and not left alone, else the next the scan rounds find; "phone unavailable" once the
  // window is over (with why the last round could not scan, if it could not, as its cause).
  boost::asio::awaitable<vemri_core::Result<Candidate>> next_candidate();
  // Connects to the candidate within the connect limit. A connect that fails is logged, the
  // candidate left alone by this search and remembered, and whatever the request left let go.
  boost::asio::awaitable<bool> connect(const bluez::Peripheral& peripheral);
  // A candidate that did not do: left alone by this search and remembered, and let go.
  boost::asio::awaitable<void> give_up(const bluez::Peripheral& peripheral,
                                       search_policy::Outcome outcome);

  const Radio& radio() const { return radio_; }
  const std::shared_ptr<Candidates>& candidates() const { return candidates_; }

 private:
  boost::asio::awaitable<vemri_core::Result<Candidate>> round(Clock::duration wait);
  boost::asio::awaitable<std::optional<Candidate>> first_candidate(Clock::duration wait);
  // Once per search, before its first scan: notes the devices bluetoothd knows, and
  // disconnects the links this process left up.
  boost::asio::awaitable<void> look_around();

  Radio radio_;
  SearchMemory& memory_;
  const SearchTimings& timings_;
  Clock::time_point start_;
  Clock::duration window_;
  std::shared_ptr<Candidates> candidates_;
  std::optional<bluez::AdapterEvents> events_;
  bool looked_around_ = false;
  // The session's bus connection closed (the bus went away): the search is over.
  bool bus_lost_ = false;
};

}  // namespace vemri_ble::btle::search
