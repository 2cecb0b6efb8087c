#pragma once

#include <filesystem>

#include "agents.hpp"

// The OpenSSH clients the benchmark runs against an agent.
namespace bench {

// One `ssh-add -L`; throws unless it printed exactly the agent's keys.
void list(const Agent& agent, const std::filesystem::path& scratch);

// One `ssh-keygen -Y sign` of a small file with the agent's Ed25519 key; throws on failure.
void sign(const Agent& agent, const std::filesystem::path& scratch);
// The same; whether it succeeded.
bool signs(const Agent& agent, const std::filesystem::path& scratch);

struct Burst {
  double wall_ms = 0;  // from releasing the clients until the last one ended
  int served = 0;      // clients that printed the agent's keys
};

// `count` runs of `ssh-add -L` at once: each is started first and waits on a shared lock,
// which is then released for all of them together.
Burst concurrent_listings(const Agent& agent, int count, const std::filesystem::path& scratch);

}  // namespace bench
