#pragma once

#include <chrono>
#include <optional>

#include "bluetooth.hpp"
#include "journal.hpp"
#include "vemrid_process.hpp"

namespace fault {

// The daemon's own invariants: a stop signal ends it within its limit with status 0 and its
// sockets gone, it never ends unless stopped, its error output holds no sanitizer report. A
// stop goes on while the next steps run: the bus may go, or bluetoothd freeze, during it.
class DaemonWatch {
 public:
  // A stop must end within `limit`.
  DaemonWatch(Vemrid& vemrid, Bluetooth& bluetooth, Journal& journal, std::chrono::seconds limit)
      : vemrid_(vemrid), bluetooth_(bluetooth), journal_(journal), limit_(limit) {}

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

  Vemrid& vemrid_;
  Bluetooth& bluetooth_;
  Journal& journal_;
  const std::chrono::seconds limit_;
  std::optional<Stopping> stopping_;
};

}  // namespace fault
