#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth.hpp"
#include "harness.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_agent/identity.hpp"

// The phone simulator as the fault run's bluetoothd, on a private bus of its own: a process that
// can be frozen, killed and started again, each time with the same phone (keys, pairing,
// metadata), and a bus that stops and starts again at the same address.
namespace fault {

class SimulatedBluetooth final : public Bluetooth {
 public:
  // Starts the bus and the simulator with a phone that expects this workstation's key, and
  // keeps what it made, so that every later start brings back the same phone.
  explicit SimulatedBluetooth(const e2e::Workstation& workstation);
  SimulatedBluetooth(const SimulatedBluetooth&) = delete;
  SimulatedBluetooth& operator=(const SimulatedBluetooth&) = delete;
  ~SimulatedBluetooth() override;

  // The pairing `vemrid pair` would store with this phone.
  const vemri_agent::identity::PairingRecord& pairing() const { return pairing_; }

  bool offers(Action) const override { return true; }
  const std::vector<PhoneKey>& keys() const override { return keys_; }
  bool call(const std::string& method, const std::vector<std::string>& args) override;

  bool running() const override { return process_.has_value(); }
  bool frozen() const override { return frozen_; }
  void freeze() override;
  void thaw() override;
  void kill() override;
  void start() override;

  bool bus_running() const override { return bus_.running(); }
  // The simulator goes with it: it ends once it has lost its bus, frozen or not.
  void stop_bus() override;
  void start_bus() override { bus_.restart(); }

 private:
  test_support::PrivateBus bus_;
  test_support::TempDir dir_{"vemri-fault-phone"};
  std::filesystem::path config_;
  vemri_agent::identity::PairingRecord pairing_;
  std::vector<PhoneKey> keys_;
  std::optional<test_support::PhoneSimulator> process_;
  bool frozen_ = false;
};

}  // namespace fault
