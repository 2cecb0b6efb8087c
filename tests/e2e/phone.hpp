#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "test_support/child_process.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/python_service.hpp"
#include "vemri_core/metadata.hpp"

// The phone side of the paired tests: the phone simulator on a private bus, and an sshd.
namespace e2e {

// The simulator with one phone ("phone1"), on the bus that DBUS_SYSTEM_BUS_ADDRESS names.
class Simulator {
 public:
  // The bus must be the one that DBUS_SYSTEM_BUS_ADDRESS names while the simulator lives.
  Simulator(const test_support::PrivateBus& bus, const std::vector<std::string>& args);
  // On the bus DBUS_SYSTEM_BUS_ADDRESS names, whoever runs it (the system bus of a guest).
  Simulator(const std::vector<std::string>& args, std::chrono::milliseconds ready_timeout)
      : service_(args, ready_timeout) {}
  // A simulator whose phone accepts this workstation's static key only (the key is made here
  // when the workstation has none yet), with these further arguments.
  Simulator(const test_support::PrivateBus& bus, const Workstation& workstation,
            const std::vector<std::string>& args = {});

  // The pairing `vemrid pair` would store with phone1: its Noise static key and its metadata
  // signing key.
  vemri_agent::identity::PairingRecord pairing() const;

  std::string get(const std::string& key) const { return service_.get(key); }
  // The OpenSSH lines of the phone's keys that are not deleted, in the phone's order.
  std::vector<std::string> active_key_lines() const;
  bool call(const std::string& method, const std::vector<std::string>& args) const {
    return service_.call(method, args);
  }
  std::string reply(const std::string& method, const std::vector<std::string>& args) const {
    return service_.reply(method, args);
  }
  std::string stderr_text() const { return service_.stderr_text(); }
  // The simulator's process, which plays bluetoothd: to freeze, thaw or kill it.
  test_support::ChildProcess& process() { return service_.process(); }

 private:
  test_support::PhoneSimulator service_;
};

// sshd on a free port of 127.0.0.1 allowing the keys written to its authorized-keys file.
class Sshd {
 public:
  // Waits up to `ready_limit` for sshd to accept connections (it makes its host keys first);
  // not once it has ended.
  explicit Sshd(const std::filesystem::path& dir,
                std::chrono::milliseconds ready_limit = std::chrono::seconds(10));
  bool ready() const { return ready_; }
  int port() const { return port_; }
  void authorize(const std::string& line) const;

 private:
  std::filesystem::path authorized_keys_;
  int port_ = 0;
  test_support::ChildProcess process_;
  bool ready_ = false;
};

}  // namespace e2e
