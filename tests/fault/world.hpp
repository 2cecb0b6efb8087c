#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "simulated_phone.hpp"
#include "test_support/private_bus.hpp"

// The processes of a fault run: a private bus at a fixed address, the simulated bluetoothd
// with the paired phone, and the real vemrid, each stopped, broken and started again as the
// schedule says.
namespace fault {

// How vemrid ended.
struct Ended {
  int status = -1;
  bool agent_socket_left = false;
  bool control_socket_left = false;
};

class World {
 public:
  // Pairs a fresh workstation with the simulator's phone and starts vemrid (not waiting for the
  // link).
  World();

  const e2e::Workstation& workstation() const { return workstation_; }
  SimulatedPhone& phone() { return phone_; }

  void stop_bus();
  void start_bus();
  bool bus_running() const { return bus_.running(); }

  void start_daemon();
  bool daemon_running() const { return daemon_.has_value(); }
  void signal_daemon(int signal);
  // Once the daemon has exited (by itself or stopped): how it ended; none while it runs.
  std::optional<Ended> daemon_ended();
  // Kills a daemon that would not stop, and reaps it.
  void kill_daemon();
  pid_t daemon_pid() { return daemon_->process().pid(); }
  // How many daemons were started so far.
  int daemon_starts() const { return starts_; }
  // From any thread: the last lines of the current (or last) daemon's output, and its error.
  std::string daemon_log_tail(std::size_t lines) const;
  // Its standard error alone (where a sanitizer reports).
  std::string daemon_errors() const;
  // Copies the output and error of every daemon so far into the directory.
  void keep_logs(const std::filesystem::path& dir) const;

 private:
  test_support::PrivateBus bus_{test_support::PrivateBus::Address::fixed};
  e2e::Workstation workstation_;
  SimulatedPhone phone_{workstation_};
  std::optional<e2e::Daemon> daemon_;
  mutable std::mutex log_mutex_;
  // Each daemon's output and error, in the order they started.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> logs_;
  int starts_ = 0;
};

// The last `lines` lines of a text.
std::string last_lines(const std::string& text, std::size_t lines);

}  // namespace fault
