#pragma once

#include <string>
#include <vector>

#include "harness.hpp"

// OpenSSH's clients using a workstation's agent, as a user runs them.
namespace e2e {

// `ssh-keygen -Y sign` of a file with the key of this OpenSSH public key line, through the
// agent; true when a signature came back that `ssh-keygen -Y verify` accepts.
bool sign_and_verify(const Workstation& workstation, const std::string& line);

// `ssh -p PORT user@127.0.0.1 COMMAND...` through the agent, with public-key authentication
// only and a known-hosts file of the workstation's own.
Finished ssh_login(const Workstation& workstation, int port,
                   const std::vector<std::string>& options,
                   const std::vector<std::string>& command = {"true"});

}  // namespace e2e
