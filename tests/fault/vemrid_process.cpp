/*
 * Keeps at most one e2e::Daemon on one workstation and records the output and error files of every
 * start, so logs of earlier daemons stay reachable after a restart. start() replaces the daemon,
 * ended() polls for its exit and then drops it, and kill() ends one that will not stop. The log
 * readers take the mutex, so another thread can read them while the run goes on.
 */
#include "vemrid_process.hpp"

#include <csignal>
#include <filesystem>

namespace fault {

// Walks back over line feeds from the end; for "a\nb\nc" and 2 lines the search finds 3 and then
// 1, so it returns "b\nc". A text with fewer line feeds is returned whole.
std::string last_lines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

void Vemrid::start() {
  daemon_.emplace(workstation_, env_);
  // Only the log bookkeeping is locked, because log_tail reads starts_ and logs_ from other
  // threads.
  const std::lock_guard lock(log_mutex_);
  ++starts_;
  logs_.emplace_back(daemon_->out_file(), daemon_->err_file());
}

void Vemrid::signal(int signal) { daemon_->process().signal(signal); }

std::optional<Ended> Vemrid::ended() {
  if (!daemon_) return std::nullopt;
  // A zero timeout only polls, so a running daemon gives none at once.
  const auto status = daemon_->wait(std::chrono::milliseconds(0));
  if (!status) return std::nullopt;
  // The sockets are checked after the exit, so they show whether the daemon removed them itself.
  const Ended ended{.status = *status,
                    .agent_socket_left = std::filesystem::exists(workstation_.agent_socket()),
                    .control_socket_left = std::filesystem::exists(workstation_.control_socket())};
  // Dropped so that running() turns false and a later start() begins a new daemon.
  daemon_.reset();
  return ended;
}

void Vemrid::kill() {
  daemon_->process().signal(SIGKILL);
  // Reaps it, waiting at most 10 s.
  daemon_->wait(std::chrono::seconds(10));
  daemon_.reset();
}

std::string Vemrid::log_tail(std::size_t lines) const {
  const std::lock_guard lock(log_mutex_);
  if (logs_.empty()) return "";
  const auto& [out, err] = logs_.back();
  return "vemrid #" + std::to_string(starts_) + ", its last lines:\n" +
         last_lines(e2e::read_text(out), lines) + "\n" + last_lines(e2e::read_text(err), lines);
}

std::string Vemrid::errors() const {
  const std::lock_guard lock(log_mutex_);
  return logs_.empty() ? "" : e2e::read_text(logs_.back().second);
}

void Vemrid::keep_logs(const std::filesystem::path& dir) const {
  const std::lock_guard lock(log_mutex_);
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    const auto name = "vemrid-" + std::to_string(i + 1);
    // Named from 1 in start order, overwriting, so keeping the logs twice into one directory does
    // not fail.
    std::filesystem::copy_file(logs_[i].first, dir / (name + ".out"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(logs_[i].second, dir / (name + ".err"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace fault
