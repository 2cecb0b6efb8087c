#pragma once

#include <chrono>
#include <optional>

#include "journal.hpp"
#include "world.hpp"

namespace fault {

// The daemon's own invariants: a stop signal ends it within the limit with status 0 and its
// sockets gone, it never ends unless stopped, its error output holds no sanitizer report. A
// stop goes on while the next steps run: the bus may go, or bluetoothd freeze, during it.
class DaemonWatch {
 public:
  DaemonWatch(World& world, Journal& journal) : world_(world), journal_(journal) {}

  // Sends the signal; the stop is checked as it goes on.
  void stop(int signal);
  // Waits until a stop under way is over: ended (how is checked) or past its limit (a
  // violation; the daemon is killed).
  void settle();
  // Between steps: a stop that is over is checked, a daemon that ended by itself is a
  // violation and is started again.
  void watch();

 private:
  // Whether the stop under way is over, as settle() says; with `wait`, until it is.
  void check_stop(bool wait);
  void stopped(const Ended& ended);
  void stuck();
  void check_sanitizers();

  struct Stopping {
    int signal;
    std::chrono::steady_clock::time_point sent;
  };

  World& world_;
  Journal& journal_;
  std::optional<Stopping> stopping_;
};

}  // namespace fault
