/*
 * Shared support for the BlueZ guest scenarios. It provides time limits derived from the daemon's,
 * the phone client's and pairing's own timings, each of which an environment variable can
 * override. It wraps the radio shell script that drives the virtual controllers and bluetoothd. It
 * also holds one PairedGuest per process: that guest starts the phone simulator and pairs the
 * workstation once, on the first get(). Scenarios then start daemons against that workstation and
 * ask its control socket and ssh-add whether the link is up and the phone's keys are listed.
 * stop() ends a daemon and, when VEMRI_GUEST_OUT is set, appends its output to a per-test log.
 */
#include "guest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>

#include "test_support/temp_dir.hpp"
#include "vemri_ble/client.hpp"
#include "vemri_ipc/control.hpp"
#include "vemrid/link.hpp"
#include "vemrid/pair/run.hpp"

namespace bluez_guest {

namespace {

using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

// pair() waits for this exact prompt, and it reads the code from the text after kCodeLine,
// including the box-drawing character. Both must match the pair command's output byte for byte.
constexpr std::string_view kQuestion = "Do the codes match? [y/N] ";
constexpr std::string_view kCodeLine = "│  Pairing code:  ";

// An environment value is read with atoi as whole seconds, so text that is not a number gives 0 s.
// Without a value, the fallback is rounded up: 2.3 s becomes 3 s.
std::chrono::seconds seconds_from(const char* name, std::chrono::steady_clock::duration fallback) {
  const char* text = std::getenv(name);
  if (text != nullptr && *text != '\0') return std::chrono::seconds(std::atoi(text));
  return std::chrono::ceil<std::chrono::seconds>(fallback);
}

// The arguments are appended to the shell command unquoted. A string such as "power X on"
// therefore reaches the script as separate words.
e2e::Finished run_radio(const std::string& arguments) {
  // The script bounds each of its own waits.
  const auto script = test_support::source_dir() / "tests/bluez/radio";
  return e2e::run({"/bin/sh", "-c", script.string() + " " + arguments}, {}, limits().startup);
}

}  // namespace

// The link limit allows two full searches, each with a handshake, plus the first back-off. For
// example, a 10 s window, a 5 s handshake and a 1 s back-off give 31 s. The prompt limit is a
// quarter of the phone client's user timeout.
const Limits& limits() {
  // The limits are computed on the first call only. An environment variable changed after that has
  // no effect.
  static const Limits values = [] {
    const vemrid::link::Timings daemon;
    const vemri_ble::client::Timeouts phone;
    const vemrid::pair::PairingTimings pairing;
    return Limits{
        seconds_from("VEMRI_BLUEZ_LINK_SECONDS",
                     2 * (daemon.search_window + phone.handshake) + daemon.initial_backoff),
        seconds_from("VEMRI_BLUEZ_PROMPT_SECONDS", phone.user / 4),
        seconds_from("VEMRI_BLUEZ_PAIRING_SECONDS",
                     pairing.discovery_window + pairing.handshake_frame_limit),
        seconds_from("VEMRI_BLUEZ_VM_SECONDS", std::chrono::hours(1))};
  }();
  return values;
}

// This gives an upper bound on the time until a search reports the back-off `pause`. For example,
// with a 1 s initial back-off and pause 32 s, the back-offs 1, 2, 4, 8 and 16 s are summed, each
// with a search window. That makes 31 s plus 5 windows, then 3 more windows on top.
std::chrono::seconds back_off_reaches(std::chrono::seconds pause) {
  const vemrid::link::Timings daemon;
  auto total = 3 * daemon.search_window;  // the search that reports `pause`, and two to spare
  for (auto backoff = daemon.initial_backoff; backoff < pause && backoff < daemon.max_backoff;
       backoff = std::min(2 * backoff, daemon.max_backoff)) {
    total += daemon.search_window + backoff;
  }
  return std::chrono::ceil<std::chrono::seconds>(total);
}

// Any exit status other than 0 counts as failure.
bool radio(const std::string& arguments) { return run_radio(arguments).status == 0; }

// The script's trailing newlines are removed. On failure the path is empty.
std::string adapter_path(const char* controller) {
  auto found = run_radio(std::string("path ") + controller);
  while (!found.out.empty() && found.out.back() == '\n') found.out.pop_back();
  return found.status == 0 ? found.out : std::string();
}

// Any earlier contents are overwritten. If the adapter lookup failed, the line begins with "/"
// followed by the device.
void linked_last_through_the_workstation(const e2e::Workstation& user, std::string_view device) {
  std::ofstream(user.state_dir() / "link.phone")
      << adapter_path(kWorkstationRadio) << "/" << device << "\n";
}

// The time is printed with one decimal place and also recorded as a test property, so the test's
// XML report carries it.
void report_time_to_keys(std::string_view what, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << seconds;
  std::cout << "[ time to keys ] " << what << ": " << text.str() << " s" << std::endl;
  ::testing::Test::RecordProperty("time_to_keys_s", text.str());
}

// After reporting the failure, bluetoothd is started again so that the scenarios after this one
// have it.
void bluetoothd_lived_through_the_scenario() {
  if (radio("bluetoothd-running")) return;
  ADD_FAILURE() << "bluetoothd ended during the scenario; how is in bluetoothd.log";
  EXPECT_TRUE(radio("start-bluetoothd"));
}

// The daemon gets 20 s to exit. Its log is appended, not overwritten, so runs of the same test
// collect in one file. The daemon is reset whether or not a log was written.
void stop(std::optional<e2e::Daemon>& daemon) {
  if (!daemon) return;
  daemon->process().terminate(std::chrono::seconds(20));
  // Every scenario's daemon log, kept with the guest's other logs: what the daemon did and
  // when is what a slow or a failed scenario is read from.
  if (const char* out = std::getenv("VEMRI_GUEST_OUT"); out != nullptr && *out != '\0') {
    // Outside a running test there is no test info, and the file is named "vemrid". Parameterised
    // names contain '/', which would otherwise create subdirectories.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "vemrid";
    std::ranges::replace(name, '/', '-');
    const auto dir = std::filesystem::path(out) / "vemrid";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (name + ".log"), std::ios::app) << daemon->out() << daemon->err();
  }
  daemon.reset();
}

// Pairing is tried once, on the first call. If it fails, the pointer stays null for the rest of
// the process, and each later call adds a failure to the calling test.
PairedGuest* PairedGuest::get() {
  static const std::unique_ptr<PairedGuest> shared = [] {
    std::unique_ptr<PairedGuest> guest(new PairedGuest());
    guest->start_phone();
    return guest->pair() ? std::move(guest) : nullptr;
  }();
  if (!shared) ADD_FAILURE() << "the phone was never paired";
  return shared.get();
}

void PairedGuest::start_phone() {
  // An RSA key of 4096 bits makes a login's signature request span several frames, and the
  // answers of several kinds span several of the phone's.
  // "other" is away until a scenario gives it a part and brings it in.
  const auto config = tmpdir_.path() / "phones.json";
  std::ofstream(config) << R"({"peripherals": [
      {"name": "phone1", "radio": ")"
                        << kPhoneRadio << R"(", "mode": "pairing",
       "keys": [{"type": "ed25519", "comment": "vemri-ed25519"},
                {"type": "rsa", "comment": "vemri-rsa", "bits": 4096}]},
      {"name": "other", "radio": ")"
                        << kOtherRadio << R"(", "away": true}]})";
  phone_.emplace(
      std::vector<std::string>{"--radio", kPhoneRadio, "--config", config.string(), "--verbose"},
      limits().startup);
}

// The settings are applied first and pairing mode is forced afterwards, so a "mode" inside the
// settings cannot leave the phone out of pairing mode.
bool PairedGuest::pair_again(const std::string& settings) {
  if (!phone_->call("Configure", {"phone1", settings}) ||
      !phone_->call("Configure", {"phone1", R"({"mode": "pairing"})"}))
    return false;
  return pair();
}

bool PairedGuest::pair() {
  e2e::PairCommand pair(workstation_, {}, tmpdir_.path());
  if (!pair.wait_for_output(kQuestion, limits().pairing)) {
    ADD_FAILURE() << "the question never came:\n" << pair.out() << pair.err();
    return false;
  }
  const auto asked = pair.out();
  const auto at = asked.find(kCodeLine);
  // Six characters after the code line are taken as the shown code. Output that is cut short gives
  // fewer, which can never match the phone's code.
  const auto shown = at == std::string::npos ? "" : asked.substr(at + kCodeLine.size(), 6);
  phone_code_ = phone_->get("phone1.pairing_code");
  // The user answers yes only when both devices show the same code.
  const bool same = !shown.empty() && shown == phone_code_;
  if (!pair.answer(same ? "y" : "n")) return false;
  const auto status = pair.wait(limits().pairing);
  pair_output_ = pair.out() + pair.err();
  // A mismatch is answered "n", but the command is still waited for so that its output is kept for
  // the report. A missing status is printed as -1.
  if (!same || status != 0) {
    ADD_FAILURE() << "codes " << shown << " / " << phone_code_ << ", status " << status.value_or(-1)
                  << ":\n"
                  << pair_output_ << phone_->stderr_text();
    return false;
  }
  return true;
}

e2e::Env PairedGuest::daemon_env() { return {{"VEMRI_LOG", "debug,vemrid::control=info"}}; }

// The daemon is returned even when no link came, so the caller can still read its output and stop
// it.
std::optional<e2e::Daemon> PairedGuest::start_daemon() {
  linked_last_through_the_workstation(workstation_, kPhoneDevice);
  std::optional<e2e::Daemon> daemon;
  daemon.emplace(workstation_, daemon_env());
  if (!e2e::eventually([&] { return linked(); }, limits().link)) {
    ADD_FAILURE() << "no link to the phone:\n" << daemon->out() << daemon->err();
  }
  return daemon;
}

// Any reply other than a Glance counts as not linked.
bool PairedGuest::linked() const {
  const auto answer = workstation_.ask({ControlRequest::Glance{}});
  const auto* glance = std::get_if<ControlResponse::Glance>(&answer.value);
  return glance != nullptr && glance->connected;
}

std::string PairedGuest::listed() const { return e2e::key_words(workstation_.ssh_add().out); }

// Both this and listed() go through key_words, so a scenario compares the two directly.
std::string PairedGuest::phone_keys() const {
  std::string lines;
  for (const auto& line : phone_->active_key_lines()) lines += line + "\n";
  return e2e::key_words(lines);
}

}  // namespace bluez_guest
