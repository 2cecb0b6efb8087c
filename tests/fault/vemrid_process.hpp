#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

// The real vemrid of a fault run: started, stopped, killed and started again on one
// workstation, the output of each process kept.
namespace fault {

// How vemrid ended.
struct Ended {
  int status = -1;
  bool agent_socket_left = false;
  bool control_socket_left = false;
};

class Vemrid {
 public:
  // Nothing runs until start().
  Vemrid(const e2e::Workstation& workstation, e2e::Env env)
      : workstation_(workstation), env_(std::move(env)) {}

  // Does not wait for the link.
  void start();
  bool running() const { return daemon_.has_value(); }
  void signal(int signal);
  // Once the daemon has exited (by itself or stopped): how it ended; none while it runs.
  std::optional<Ended> ended();
  // Kills a daemon that would not stop, and reaps it.
  void kill();
  pid_t pid() { return daemon_->process().pid(); }
  // How many daemons were started so far.
  int starts() const { return starts_; }

  // From any thread: the last lines of the current (or last) daemon's output, and its error.
  std::string log_tail(std::size_t lines) const;
  // Its standard error alone (where a sanitizer reports).
  std::string errors() const;
  // Copies the output and error of every daemon so far into the directory.
  void keep_logs(const std::filesystem::path& dir) const;

 private:
  const e2e::Workstation& workstation_;
  const e2e::Env env_;
  std::optional<e2e::Daemon> daemon_;
  mutable std::mutex log_mutex_;
  // Each daemon's output and error, in the order they started.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> logs_;
  int starts_ = 0;
};

// The last `lines` lines of a text.
std::string last_lines(const std::string& text, std::size_t lines);

}  // namespace fault
