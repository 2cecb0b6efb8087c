/*
 * Watches vemrid through a fault run. stop sends a signal and remembers it with the time. watch,
 * called repeatedly, checks a pending stop without waiting, or reports and restarts a vemrid that
 * ended unasked. settle waits until a pending stop resolves. Each end is judged by exit status,
 * leftover sockets and sanitizer output; a stop that overruns limit_ is reported and killed.
 */
#include "daemon_watch.hpp"

#include <cstring>
#include <string>
#include <thread>

#include "resources.hpp"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

// sigabbrev_np gives the name without its prefix, so 15 becomes "SIGTERM".
std::string signal_name(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

}  // namespace

void DaemonWatch::stop(int signal) {
  vemrid_.signal(signal);
  // The time is taken after the signal and starts the limit_ count.
  stopping_ = Stopping{signal, Clock::now()};
}

void DaemonWatch::settle() { check_stop(true); }

void DaemonWatch::watch() {
  if (stopping_) {
    check_stop(false);
  } else if (const auto ended = vemrid_.ended()) {
    journal_.violation("vemrid never ends unless stopped",
                       "it ended with status " + std::to_string(ended->status));
    check_sanitizers();
    vemrid_.start();
  }
}

void DaemonWatch::check_stop(bool wait) {
  // Exits when stopped or stuck clears stopping_; without wait it returns while vemrid runs within
  // the limit.
  while (stopping_) {
    if (const auto ended = vemrid_.ended()) {
      stopped(*ended);
    } else if (Clock::now() - stopping_->sent > limit_) {
      stuck();
    } else if (wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      return;
    }
  }
}

void DaemonWatch::stopped(const Ended& ended) {
  journal_.note("vemrid stopped after " + signal_name(stopping_->signal) + " in " +
                seconds_text(Clock::now() - stopping_->sent));
  stopping_.reset();
  if (ended.status != 0 || ended.agent_socket_left || ended.control_socket_left) {
    journal_.violation("a stopped vemrid exits with status 0 and removes both sockets",
                       "status " + std::to_string(ended.status) +
                           (ended.agent_socket_left ? ", agent socket left" : "") +
                           (ended.control_socket_left ? ", control socket left" : ""));
  }
  check_sanitizers();
}

void DaemonWatch::stuck() {
  std::string detail = "still running " + std::to_string(limit_.count()) + " s after " +
                       signal_name(stopping_->signal) + "\n" + inside(vemrid_.pid());
  // Cleared after detail has used the signal, so the loop in check_stop ends.
  stopping_.reset();
  if (bluetooth_.frozen()) {
    // Whether it is bluetoothd that holds it: thawed for a moment, then frozen again.
    bluetooth_.thaw();
    const bool ended =
        e2e::eventually([&] { return vemrid_.ended().has_value(); }, std::chrono::seconds(5));
    bluetooth_.freeze();
    detail += ended ? "\nit ended once bluetoothd was thawed"
                    : "\nit did not end when bluetoothd was thawed either";
  }
  journal_.violation("a stop signal ends vemrid in time", detail);
  // A vemrid still running after the report is killed so the run does not keep it.
  if (vemrid_.running()) vemrid_.kill();
}

void DaemonWatch::check_sanitizers() {
  const auto errors = vemrid_.errors();
  // Either marker counts as a report; the last 200 lines of the output are recorded.
  if (errors.find("Sanitizer") != std::string::npos ||
      errors.find("runtime error:") != std::string::npos) {
    journal_.violation("no sanitizer report", last_lines(errors, 200));
  }
}

}  // namespace fault
