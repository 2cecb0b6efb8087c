#pragma once

#include <string>
#include <vector>

#include "agent_client.hpp"
#include "schedule.hpp"

// Bluetooth as a fault run breaks it: bluetoothd with the phone behind it, and the bus it is on.
// The simulated one on a private bus offers every fault; the real one in the Bluetooth LE guest
// offers fewer.
namespace fault {

struct PhoneKey {
  std::string comment;
  Bytes blob;
  bool rsa = false;
};

class Bluetooth {
 public:
  virtual ~Bluetooth() = default;

  // Whether the schedule may hold this action here.
  virtual bool offers(Action action) const = 0;
  // The phone's keys, as it lists them.
  virtual const std::vector<PhoneKey>& keys() const = 0;
  // A method of the phone simulator's control interface; false when it failed.
  virtual bool call(const std::string& method, const std::vector<std::string>& args) = 0;

  virtual bool running() const = 0;
  virtual bool frozen() const = 0;
  virtual void freeze() = 0;
  virtual void thaw() = 0;
  virtual void kill() = 0;
  virtual void start() = 0;

  virtual bool bus_running() const = 0;
  virtual void stop_bus() = 0;
  virtual void start_bus() = 0;
};

}  // namespace fault
