#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_client.hpp"
#include "harness.hpp"
#include "test_support/python_service.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_agent/identity.hpp"

// The phone simulator as the fault run's bluetoothd: a process that can be frozen, killed and
// started again, each time with the same phone (keys, pairing, metadata), steered through its
// control interface.
namespace fault {

struct PhoneKey {
  std::string comment;
  Bytes blob;
  bool rsa = false;
};

class SimulatedPhone {
 public:
  // Starts the simulator with a phone that expects this workstation's key, and keeps what it
  // made, so that every later start brings back the same phone.
  explicit SimulatedPhone(const e2e::Workstation& workstation);
  SimulatedPhone(const SimulatedPhone&) = delete;
  SimulatedPhone& operator=(const SimulatedPhone&) = delete;
  ~SimulatedPhone();

  // The pairing `vemrid pair` would store with this phone.
  const vemri_agent::identity::PairingRecord& pairing() const { return pairing_; }
  const std::vector<PhoneKey>& keys() const { return keys_; }

  bool running() const { return process_.has_value(); }
  bool frozen() const { return frozen_; }
  void start();
  void freeze();
  void thaw();
  void kill();
  // After its bus has gone: it ends by itself, frozen or not.
  void lost_bus();

  // A method of the control interface; false when it failed.
  bool call(const std::string& method, const std::vector<std::string>& args) const;
  // The last lines the simulator (this one or the one before) wrote on standard error.
  std::string log_tail() const;

 private:
  void ended();

  test_support::TempDir dir_{"vemri-fault-phone"};
  std::filesystem::path config_;
  vemri_agent::identity::PairingRecord pairing_;
  std::vector<PhoneKey> keys_;
  std::optional<test_support::PhoneSimulator> process_;
  bool frozen_ = false;
  std::string last_log_;
};

}  // namespace fault
