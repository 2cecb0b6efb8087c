#include "simulated_bluetooth.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>

#include "sshkey/testing/bytes.hpp"
#include "text/text.hpp"

namespace fault {
namespace {

constexpr const char* kPhone = "phone1";

// The simulator's text settings as JSON strings: PEM keys hold line feeds.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

SimulatedBluetooth::SimulatedBluetooth(const e2e::Workstation& workstation)
    : config_(dir_.path() / "phone.json") {
  const auto identity = workstation.store().identity();
  if (!identity) throw std::runtime_error(identity.error().display());
  const std::string expected = text::hex(identity->public_key());
  process_.emplace(std::vector<std::string>{"--set", "expected_workstation_key=" + expected});
  const auto get = [this](const std::string& key) { return process_->get(key); };
  pairing_ = {sshkey::testing::hex(get("phone1.static_public_key")),
              sshkey::testing::hex(get("phone1.signing_public_key")), kPhone, 1'700'000'000};
  // The same keys, metadata and time stamp at every start, so the phone's signed metadata is
  // the same bundle and its generation never moves; bluetoothd's disconnect takes about 2 s.
  std::string keys;
  for (int i = 0; i < 2; ++i) {
    const std::string key = "phone1.key." + std::to_string(i) + ".";
    const bool rsa = get(key + "algorithm") == "rsa";
    keys_.push_back({get(key + "comment"), sshkey::testing::hex(get(key + "blob_hex")), rsa});
    keys += std::string(i ? "," : "") + "{\"type\": " + json_string(rsa ? "rsa" : "ed25519") +
            ", \"comment\": " + json_string(keys_.back().comment) + ", " +
            (rsa ? "\"private_key_pem\": " + json_string(get(key + "private_key_pem"))
                 : "\"private_key\": " + json_string(get(key + "private_key"))) +
            "}";
  }
  std::ofstream(config_) << "{\"peripherals\": [{"
                         << "\"static_private_key\": "
                         << json_string(get("phone1.static_private_key"))
                         << ", \"signing_private_key\": "
                         << json_string(get("phone1.signing_private_key"))
                         << ", \"expected_workstation_key\": " << json_string(expected)
                         << ", \"timestamp\": " << get("phone1.timestamp")
                         << ", \"disconnect_delay\": 2"
                         << ", \"keys\": [" << keys << "]}]}\n";
  // From now on the phone is the one of the file.
  process_.reset();
  start();
}

SimulatedBluetooth::~SimulatedBluetooth() {
  if (frozen_) thaw();
}

void SimulatedBluetooth::start() {
  frozen_ = false;
  process_.emplace(std::vector<std::string>{"--config", config_.string()});
}

void SimulatedBluetooth::freeze() {
  process_->process().signal(SIGSTOP);
  frozen_ = true;
}

void SimulatedBluetooth::thaw() {
  process_->process().signal(SIGCONT);
  frozen_ = false;
}

void SimulatedBluetooth::kill() {
  process_->process().signal(SIGKILL);
  process_.reset();
  frozen_ = false;
}

void SimulatedBluetooth::stop_bus() {
  bus_.stop();
  if (!process_) return;
  if (frozen_) thaw();
  // It notices the lost bus and exits; the destructor waits for that.
  process_.reset();
}

bool SimulatedBluetooth::call(const std::string& method, const std::vector<std::string>& args) {
  return process_->call(method, args);
}

}  // namespace fault
