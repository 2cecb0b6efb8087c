#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// What searches for the phone learn about the peripherals they meet, kept by their owner for as
// long as it runs (the daemon keeps one for its whole life, the pairing command one for its
// run): which peripheral proved to be the paired phone, which ones proved to be something else
// or failed and are left alone for a while, and which connections this process holds.
//
// In a crowded room the search meets other people's devices and phones. Without this memory
// every attempt would connect to each of them again before it reached the paired phone.
namespace vemri_ble::search_memory {

using Clock = std::chrono::steady_clock;

// What went wrong with a peripheral.
enum class Outcome {
  ConnectFailed,  // the connect request failed or took too long
  SetUpFailed,    // connected, but discovery, the subscription or the notifications failed
  NotAPhone,      // connected, and it has no Vemri characteristics
  Impostor,       // another phone: it refused the session or showed another static key
  Unresponsive,   // the session handshake failed otherwise (silence, answers that fit nothing)
};

// How long a peripheral is left alone after a failure: `first` after the first, doubling after
// each further one up to `most`. The paired phone is only ever left alone for `paired`: its
// app may be restarting, and it is the one peripheral that must never be locked out.
struct Avoidance {
  Clock::duration first;
  Clock::duration most;
  Clock::duration paired;
};
Avoidance avoidance_of(Outcome outcome);

class SearchMemory {
 public:
  // Peripherals remembered at most; when full, the one whose avoidance ends first is forgotten.
  static constexpr std::size_t kPeripherals = 64;

  // The peripheral proved to be the paired phone: its failures are forgotten and searches
  // prefer it.
  void linked(std::string_view id);
  void failed(std::string_view id, Outcome outcome, Clock::time_point now);
  // Whether searches leave the peripheral alone now.
  bool avoided(std::string_view id, Clock::time_point now) const;
  // The peripheral that last proved to be the paired phone.
  std::optional<std::string> paired_phone() const;

  // The connections this process holds: made by it and not given up. Only these may be
  // disconnected by a search that finds them connected; every other connection belongs to
  // somebody else (another account's daemon on the same bluetoothd).
  void holding(std::string_view id);
  void released(std::string_view id);
  bool holds(std::string_view id) const;
  // Called with the held connections whenever they change, in the order of the changes (under
  // the memory's lock: it must not call the memory).
  void on_held_change(std::function<void(const std::set<std::string>&)> callback);

 private:
  struct Record {
    Outcome outcome;
    int failures = 0;
    Clock::time_point until{};
  };
  void notify_held();  // with the lock held

  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;
  std::optional<std::string> paired_phone_;
  std::set<std::string> held_;
  std::function<void(const std::set<std::string>&)> held_changed_;
};

// A memory whose held connections are also kept in `file` (owner-only, one identifier a line;
// removed when none is held), and that starts with the ones a run that ended left there: a
// process that was killed, or a pairing interrupted, leaves its link up, and the phone does not
// advertise while it is connected.
std::shared_ptr<SearchMemory> kept_in(std::filesystem::path file);

// The name of that file in the state directory of the daemon and the pairing command.
inline constexpr std::string_view kHeldFile = "link.held";

}  // namespace vemri_ble::search_memory
