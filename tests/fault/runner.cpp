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
#include "simulated_bluetooth.hpp"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLogLines = 40;
// How long a sample of the daemon's resources out of bounds is taken again.
constexpr std::chrono::seconds kResourceSettle{3};
// Enough to tell what the daemon, its link and its bus connection did, without a line for every
// client.
const e2e::Env kDaemonEnv = {
    {"VEMRI_LOG", "vemrid=info,vemrid::link=debug,vemri_ble=debug,dbus=debug,vemri_agent=warn"}};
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
  Runner(Journal& journal, const e2e::Workstation& workstation, Bluetooth& bluetooth,
         Vemrid& vemrid, const Tolerance& tolerance)
      : journal_(journal),
        workstation_(workstation),
        bluetooth_(bluetooth),
        vemrid_(vemrid),
        tolerance_(tolerance),
        load_(workstation, bluetooth.keys(), journal, tolerance.margin),
        daemon_(vemrid, bluetooth, journal, tolerance.stop) {
    journal_.set_context([this] { return vemrid_.log_tail(kLogLines); });
    if (!vemrid_.running()) vemrid_.start();
    if (!e2e::eventually([&] { return load_.keys_listed(); }, tolerance_.setup) ||
        !e2e::eventually([&] { return !e2e::read_text(state_dir() / "metadata.hwm").empty(); },
                         tolerance_.setup)) {
      throw std::runtime_error("vemrid did not link with the phone at start:\n" +
                               vemrid_.log_tail(kLogLines));
    }
    state_ = pairing_state(state_dir());
  }
  ~Runner() { journal_.set_context({}); }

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
      vemrid_.keep_logs(dir);
    }
  }

 private:
  std::filesystem::path state_dir() const { return workstation_.state_dir(); }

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
    if (!bluetooth_.call(method, args)) journal_.note("the simulator refused " + method);
  }

  void apply(const Step& step) {
    auto& bluez = bluetooth_;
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
      case Action::stop_bus: bluez.stop_bus(); break;
      case Action::start_bus: bluez.start_bus(); break;
      case Action::stop_daemon: daemon_.stop(stop_signal(step)); break;
      case Action::start_daemon:
        daemon_.settle();
        vemrid_.start();
        break;
      case Action::checkpoint: checkpoint(); break;
    }
  }

  // Every fault healed: the keys must be back within the limit, the pairing untouched, the
  // daemon's resources where they were.
  void checkpoint() {
    daemon_.settle();
    auto& bluez = bluetooth_;
    if (!bluez.bus_running()) bluez.start_bus();
    if (bluez.frozen()) bluez.thaw();
    if (!bluez.running()) bluez.start();
    phone("ComeBack", {"phone1"});
    phone("Configure", {"phone1", "{\"faults\": null}"});
    if (!vemrid_.running()) vemrid_.start();
    const auto healed = Clock::now();
    if (e2e::eventually([&] { return load_.keys_listed(); }, tolerance_.recovery)) {
      journal_.note("keys back after " + seconds_text(Clock::now() - healed));
    } else {
      journal_.violation("once the faults stop, keys are listed again in time",
                         "no keys " + std::to_string(tolerance_.recovery.count()) +
                             " s after every fault was healed");
      // What a user would do: restart the daemon, which must then find the phone.
      daemon_.stop(SIGTERM);
      daemon_.settle();
      vemrid_.start();
      if (!e2e::eventually([&] { return load_.keys_listed(); }, tolerance_.recovery)) {
        journal_.note("no keys from a restarted vemrid either");
      }
    }
    if (pairing_state(state_dir()) != state_) {
      journal_.violation("pairing.bin, metadata.hwm and workstation.key are unchanged",
                         "the state directory's pairing files changed");
    }
    check_resources();
  }

  // What the daemon holds now of its own: each client connection open costs it a descriptor.
  std::optional<Resources> own_resources() {
    auto now = resources_of(vemrid_.pid());
    if (now) now->descriptors -= load_.open_connections();
    return now;
  }

  bool within_bounds(const Resources& now) const {
    return now.descriptors <= baseline_->descriptors + kDescriptorGrowth &&
           now.threads <= baseline_->threads + kThreadGrowth &&
           (!kMemoryBounded || now.rss_kib <= baseline_->rss_kib + kMemoryGrowthKiB);
  }

  // The daemon's descriptors, threads and memory against its first checkpoint's. A client that
  // has just closed its connection may not be closed on the daemon's side yet, and worker
  // threads are replaced after a burst: a sample out of bounds is taken again for a moment.
  void check_resources() {
    auto now = own_resources();
    if (!now) return;
    const int starts = vemrid_.starts();
    if (!baseline_ || baseline_starts_ != starts) {
      journal_.note("vemrid #" + std::to_string(starts) + " holds " + describe(*now));
      baseline_ = now;
      baseline_starts_ = starts;
      return;
    }
    e2e::eventually(
        [&] {
          if (now && within_bounds(*now)) return true;
          now = own_resources();
          return false;
        },
        kResourceSettle);
    if (!now) return;
    journal_.note("vemrid #" + std::to_string(starts) + " holds " + describe(*now));
    if (!within_bounds(*now)) {
      journal_.violation("no growth of descriptors, threads or memory",
                         "from " + describe(*baseline_) + " to " + describe(*now));
    }
  }

  Journal& journal_;
  const e2e::Workstation& workstation_;
  Bluetooth& bluetooth_;
  Vemrid& vemrid_;
  const Tolerance tolerance_;
  Load load_;
  DaemonWatch daemon_;
  StateFiles state_;
  std::optional<Resources> baseline_;
  int baseline_starts_ = 0;
};

}  // namespace

void run(const std::vector<Step>& steps, Journal& journal, const e2e::Workstation& workstation,
         Bluetooth& bluetooth, Vemrid& vemrid, const Tolerance& tolerance) {
  Runner runner(journal, workstation, bluetooth, vemrid, tolerance);
  runner.execute(steps);
}

void run(const std::vector<Step>& steps, Journal& journal) {
  const e2e::Workstation workstation;
  SimulatedBluetooth bluetooth(workstation);
  workstation.pair(bluetooth.pairing());
  Vemrid vemrid(workstation, kDaemonEnv);
  run(steps, journal, workstation, bluetooth, vemrid, kHostTolerance);
}

}  // namespace fault
