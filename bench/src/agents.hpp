#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "harness.hpp"
#include "phone.hpp"
#include "test_support/child_process.hpp"
#include "test_support/private_bus.hpp"
#include "test_support/temp_dir.hpp"

// The two agents compared, each running with its keys and ready to serve.
namespace bench {

// What the measurements need of an agent under test.
struct Agent {
  std::string name;
  pid_t pid = -1;
  std::filesystem::path socket;
  std::filesystem::path ed25519_public;  // an OpenSSH public key file the agent signs with
  std::string listing;                   // the key words `ssh-add -L` must print
};

// vemrid paired with the phone simulator on a private bus, its link to the phone up.
class Vemrid {
 public:
  Vemrid();
  Agent agent();

  // Whether the daemon's link to the phone is up now.
  bool linked() const;
  // The phone's notifications of these frames (hex), one after another, as crafted.
  void notify(const std::vector<std::string>& frames) const;
  const e2e::Daemon& daemon() const { return *daemon_; }

 private:
  test_support::PrivateBus bus_;
  e2e::Workstation workstation_;
  e2e::Simulator simulator_;
  std::optional<e2e::Daemon> daemon_;
};

// OpenSSH's ssh-agent holding local keys of the phone's kinds: Ed25519 and RSA 2048.
class SshAgent {
 public:
  SshAgent();
  Agent agent();

 private:
  test_support::TempDir dir_{"vemri-bench-ssh-agent"};
  test_support::ChildProcess process_;
};

// Milliseconds from starting the program until its socket accepts a connection; the program
// is stopped again afterwards.
double listening_after_ms(const std::vector<std::string>& argv, const e2e::Env& env,
                          const std::filesystem::path& socket);

// Start-up of each agent as a fresh process (vemrid unpaired: listening comes before the
// phone is looked for).
double vemrid_start_ms(const e2e::Workstation& workstation);
double ssh_agent_start_ms(const std::filesystem::path& dir);

}  // namespace bench
