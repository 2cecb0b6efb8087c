#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vemri_ble/search_policy.hpp"

// What searches for the phone learn about the peripherals they meet, kept by their owner for as
// long as it runs (the daemon keeps one for its whole life, the pairing command one for its
// run): which peripheral proved to be the paired phone, which ones proved to be something else
// or failed and are left alone for a while, and which connections this process holds.
//
// In a crowded room the search meets other people's devices and phones. Without this memory
// every attempt would connect to each of them again before it reached the paired phone.
//
// It belongs to one owner, given when it is made (the phone link's, the pairing's): the searches,
// the radio watch and the transports that use it all run there, so it takes no lock, and each of
// its calls checks that it runs there (in builds with owner checks).
namespace vemri_ble::search_memory {

using Clock = std::chrono::steady_clock;

using search_policy::Outcome;

// What a memory starts from, and whom it tells of its changes.
struct Kept {
  std::optional<std::string> paired_phone;
  std::set<std::string> held;
  // Called with the held connections whenever they change, in the order of the changes, and
  // with the peripheral whenever another one proves to be the paired phone; both from inside the
  // memory's change, so they must not call the memory.
  std::function<void(const std::set<std::string>&)> on_held_change;
  std::function<void(const std::string&)> on_linked;
};

// How long each failure is held against a peripheral, and how many are remembered, is the
// search's policy (search_policy.hpp); this only keeps what happened.
class SearchMemory {
 public:
  explicit SearchMemory(boost::asio::any_io_executor owner, Kept kept = {});
  const boost::asio::any_io_executor& owner() const { return owner_; }

  // What a connected peripheral did holds for its device through every adapter; a connect
  // that failed holds for the identifier alone.
  //
  // The peripheral proved to be the paired phone: its failures are forgotten and searches
  // prefer it, through the adapter it linked through.
  void linked(std::string_view id);
  void failed(std::string_view id, Outcome outcome, Clock::time_point now);
  // Whether searches leave the peripheral alone now.
  bool avoided(std::string_view id, Clock::time_point now) const;
  // The peripheral that last proved to be the paired phone.
  std::optional<std::string> paired_phone() const;
  // Whether the next search looks through every powered adapter, not only the one the paired
  // phone linked through (search_policy::widen_after).
  bool widen_next() const;
  void search_ended(bool widened, bool found);
  // A candidate that outranked a peripheral whose try the search had handed on (to the daemon's
  // session handshake), for the next search to try first; taken once.
  struct Outranker {
    std::string id;
    search_policy::Rank rank;
    Clock::time_point reported;
  };
  void outranked_by(Outranker outranker);
  std::optional<Outranker> take_outranker();

  // The connections this process holds: made (or requested) by it and not given up. Only these
  // may be disconnected by a search that finds them connected; every other connection belongs to
  // somebody else (another account's daemon on the same bluetoothd).
  void holding(std::string_view id);
  void released(std::string_view id);
  bool holds(std::string_view id) const;
  const std::set<std::string>& held() const;

 private:
  struct Record {
    Outcome outcome;
    int failures = 0;
    Clock::time_point until{};
  };
  void notify_held();

  const boost::asio::any_io_executor owner_;
  std::map<std::string, Record, std::less<>> records_;
  std::optional<std::string> paired_phone_;
  bool widen_next_ = false;
  std::optional<Outranker> outranker_;
  std::set<std::string> held_;
  std::function<void(const std::set<std::string>&)> held_changed_;
  std::function<void(const std::string&)> linked_changed_;
};

// A memory kept in files of the directory (owner-only): what a run that ended left there, and
// listeners that write the changes back:
// - kHeldFile, the held connections, one identifier a line, removed when none is held: a
//   process that was killed, or a pairing interrupted, leaves its link up, and the phone does
//   not advertise while it is connected;
// - kPhoneFile, the peripheral that last proved to be the paired phone: the next run prefers the
//   adapter it linked through (a laptop's dongle may be the one in range of it).
Kept kept_in(const std::filesystem::path& dir);

// The files' names in the state directory of the daemon and the pairing command.
inline constexpr std::string_view kHeldFile = "link.held";
inline constexpr std::string_view kPhoneFile = "link.phone";

}  // namespace vemri_ble::search_memory
