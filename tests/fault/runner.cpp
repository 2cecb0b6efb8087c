#include "runner.hpp"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon_watch.hpp"
#include "harness.hpp"
#include "limits.hpp"
#include "load.hpp"
#include "resources.hpp"
#include "world.hpp"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLogLines = 40;
// How long the set-up waits for the first link and the first metadata.
constexpr std::chrono::seconds kSetupLimit{60};
// The operations of the phone protocol a phone that stops answering or answers late affects.
// Not the session handshake: each of its messages may take 30 s by design, so a handshake
// swallowed just before the phone recovers would outlast any recovery limit.
constexpr const char* kPhoneOperations[] = {"list_identities", "sign", "fetch_metadata",
                                            "active_window", "authorize_window"};

std::string faults_json(const std::string& fault) {
  std::string json = "{\"faults\": {";
  for (const char* op : kPhoneOperations) {
    json += std::string(json.back() == '{' ? "" : ", ") + "\"" + op + "\": " + fault;
  }
  return json + "}}";
}

class Runner {
 public:
  explicit Runner(Journal& journal)
      : journal_(journal), load_(world_.workstation(), world_.phone().keys(), journal) {
    journal_.set_context([this] { return world_.daemon_log_tail(kLogLines); });
    if (!e2e::eventually([&] { return load_.keys_listed(); }, kSetupLimit) ||
        !e2e::eventually([&] { return !e2e::read_text(state_dir() / "metadata.hwm").empty(); },
                         kSetupLimit)) {
      throw std::runtime_error("vemrid did not link with the phone at start:\n" +
                               world_.daemon_log_tail(kLogLines));
    }
    state_ = pairing_state(state_dir());
  }

  void execute(const std::vector<Step>& steps) {
    load_.start_steady();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      wait(milliseconds(steps[i].gap_ms));
      journal_.step_begins(i, steps[i]);
      apply(steps[i]);
    }
    // The run's end: vemrid stopped as a session ends it, with clients still asking.
    daemon_.settle();
    daemon_.stop(SIGTERM);
    daemon_.settle();
    load_.finish();
    if (const char* dir = std::getenv("VEMRI_FAULT_LOGS"); dir && *dir && journal_.failed()) {
      world_.keep_logs(dir);
    }
  }

 private:
  std::filesystem::path state_dir() const { return world_.workstation().state_dir(); }

  // The pause before a step, watching the daemon all the while.
  void wait(milliseconds length) {
    const auto end = Clock::now() + length;
    while (true) {
      daemon_.watch();
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return;
      std::this_thread::sleep_for(std::min(milliseconds(50), left));
    }
  }

  void phone(const std::string& method, const std::vector<std::string>& args) {
    if (!world_.phone().call(method, args)) journal_.note("the simulator refused " + method);
  }

  void apply(const Step& step) {
    auto& bluez = world_.phone();
    switch (step.action) {
      case Action::burst: load_.burst(step.count); break;
      case Action::cli: load_.cli(cli_command(step)); break;
      case Action::walk_away:
        phone("Configure",
              {"phone1", std::string("{\"walk_away_mode\": \"") + walk_away_mode(step) + "\"}"});
        phone("WalkAway", {"phone1"});
        break;
      case Action::come_back: phone("ComeBack", {"phone1"}); break;
      case Action::drop_write:
        if (!bluez.call("DropWriteSocket", {"phone1"})) journal_.note("no write socket was held");
        break;
      case Action::phone_silent:
        phone("Configure", {"phone1", faults_json("{\"silent\": true}")});
        break;
      case Action::phone_slow:
        phone("Configure",
              {"phone1", faults_json("{\"delay\": " + std::to_string(step.count) + "}")});
        break;
      case Action::phone_answers: phone("Configure", {"phone1", "{\"faults\": null}"}); break;
      case Action::freeze_bluez: bluez.freeze(); break;
      case Action::thaw_bluez: bluez.thaw(); break;
      case Action::kill_bluez: bluez.kill(); break;
      case Action::start_bluez: bluez.start(); break;
      case Action::stop_bus: world_.stop_bus(); break;
      case Action::start_bus: world_.start_bus(); break;
      case Action::stop_daemon: daemon_.stop(stop_signal(step)); break;
      case Action::start_daemon:
        daemon_.settle();
        world_.start_daemon();
        break;
      case Action::checkpoint: checkpoint(); break;
    }
  }

  // Every fault healed: the keys must be back within the limit, the pairing untouched, the
  // daemon's resources where they were.
  void checkpoint() {
    daemon_.settle();
    auto& bluez = world_.phone();
    if (!world_.bus_running()) world_.start_bus();
    if (bluez.frozen()) bluez.thaw();
    if (!bluez.running()) {
      bluez.start();
    } else {
      phone("ComeBack", {"phone1"});
      phone("Configure", {"phone1", "{\"faults\": null}"});
    }
    if (!world_.daemon_running()) world_.start_daemon();
    const auto healed = Clock::now();
    if (e2e::eventually([&] { return load_.keys_listed(); }, kRecoveryLimit)) {
      journal_.note("keys back after " + seconds_text(Clock::now() - healed));
    } else {
      journal_.violation(
          "once the faults stop, keys are listed again within 15 s",
          "no keys " + std::to_string(kRecoveryLimit.count()) + " s after every fault was healed");
      // What a user would do: restart the daemon, which must then find the phone.
      daemon_.stop(SIGTERM);
      daemon_.settle();
      world_.start_daemon();
      if (!e2e::eventually([&] { return load_.keys_listed(); }, kRecoveryLimit)) {
        journal_.note("no keys from a restarted vemrid either");
      }
    }
    if (pairing_state(state_dir()) != state_) {
      journal_.violation("pairing.bin, metadata.hwm and workstation.key are unchanged",
                         "the state directory's pairing files changed");
    }
    check_resources();
  }

  // The daemon's descriptors, threads and memory against its first checkpoint's.
  void check_resources() {
    auto now = resources_of(world_.daemon_pid());
    if (!now) return;
    // Each client connection open now costs the daemon a descriptor; the rest are its own.
    now->descriptors -= load_.open_connections();
    const int starts = world_.daemon_starts();
    journal_.note("vemrid #" + std::to_string(starts) + " holds " + describe(*now));
    if (!baseline_ || baseline_starts_ != starts) {
      baseline_ = now;
      baseline_starts_ = starts;
      return;
    }
    if (now->descriptors > baseline_->descriptors + kDescriptorGrowth ||
        now->threads > baseline_->threads + kThreadGrowth ||
        (kMemoryBounded && now->rss_kib > baseline_->rss_kib + kMemoryGrowthKiB)) {
      journal_.violation("no growth of descriptors, threads or memory",
                         "from " + describe(*baseline_) + " to " + describe(*now));
    }
  }

  Journal& journal_;
  World world_;
  Load load_;
  DaemonWatch daemon_{world_, journal_};
  StateFiles state_;
  std::optional<Resources> baseline_;
  int baseline_starts_ = 0;
};

}  // namespace

void run(const std::vector<Step>& steps, Journal& journal) {
  Runner runner(journal);
  runner.execute(steps);
}

}  // namespace fault
