#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A real OpenSSH ssh-agent for tests, with keys made by ssh-keygen and loaded by ssh-add, and a
// minimal client of the agent protocol. Everything lives in a temporary directory removed at
// destruction; the agent is stopped then too, and dies with the test process if it crashes.
// Failures throw std::runtime_error, which GoogleTest reports as a test failure.
namespace vemri_crypto::testing {

using Bytes = std::vector<std::uint8_t>;

// Sign request flags of the agent protocol.
inline constexpr std::uint32_t kFlagsSha1 = 0;
inline constexpr std::uint32_t kFlagsRsaSha256 = 2;
inline constexpr std::uint32_t kFlagsRsaSha512 = 4;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program (looked up on PATH) with HOME pointing at home, and waits for it.
CommandResult run(const std::vector<std::string>& argv, const std::filesystem::path& home,
                  const std::vector<std::string>& extra_env = {});

class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  // Makes a key with ssh-keygen (bits 0: the tool's default), loads it into the agent and
  // remembers its public key blob under name, which is also its comment.
  void add_key(const std::string& name, std::string_view type, int bits = 0);

  const Bytes& blob(const std::string& name) const { return blobs_.at(name); }
  std::filesystem::path public_key_file(const std::string& name) const;
  // The signature blob the agent returns for a sign request.
  Bytes sign(const Bytes& key_blob, const Bytes& data, std::uint32_t flags) const;
  const std::filesystem::path& directory() const { return dir_; }

 private:
  Bytes request(const Bytes& message) const;
  Bytes listed_blob(std::string_view comment) const;

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::map<std::string, Bytes> blobs_;
};

}  // namespace vemri_crypto::testing
