#include "daemon_watch.hpp"

#include <cstring>
#include <string>
#include <thread>

#include "limits.hpp"
#include "resources.hpp"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

std::string signal_name(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

}  // namespace

void DaemonWatch::stop(int signal) {
  world_.signal_daemon(signal);
  stopping_ = Stopping{signal, Clock::now()};
}

void DaemonWatch::settle() { check_stop(true); }

void DaemonWatch::watch() {
  if (stopping_) {
    check_stop(false);
  } else if (const auto ended = world_.daemon_ended()) {
    journal_.violation("vemrid never ends unless stopped",
                       "it ended with status " + std::to_string(ended->status));
    check_sanitizers();
    world_.start_daemon();
  }
}

void DaemonWatch::check_stop(bool wait) {
  while (stopping_) {
    if (const auto ended = world_.daemon_ended()) {
      stopped(*ended);
    } else if (Clock::now() - stopping_->sent > kStopLimit) {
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
  std::string detail = "still running " + std::to_string(kStopLimit.count()) + " s after " +
                       signal_name(stopping_->signal) + "\n" + inside(world_.daemon_pid());
  stopping_.reset();
  auto& bluez = world_.phone();
  if (bluez.frozen()) {
    // Whether it is bluetoothd that holds it: thawed for a moment, then frozen again.
    bluez.thaw();
    const bool ended =
        e2e::eventually([&] { return world_.daemon_ended().has_value(); }, std::chrono::seconds(5));
    bluez.freeze();
    detail += ended ? "\nit ended once bluetoothd was thawed"
                    : "\nit did not end when bluetoothd was thawed either";
  }
  journal_.violation("a stop signal ends vemrid within 10 s", detail);
  if (world_.daemon_running()) world_.kill_daemon();
}

void DaemonWatch::check_sanitizers() {
  const auto errors = world_.daemon_errors();
  if (errors.find("Sanitizer") != std::string::npos ||
      errors.find("runtime error:") != std::string::npos) {
    journal_.violation("no sanitizer report", last_lines(errors, 200));
  }
}

}  // namespace fault
