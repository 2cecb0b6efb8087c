#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "vemri_agent/phone.hpp"

namespace vemri_agent::testing {

using vemri_core::Bytes;
using vemri_core::Result;

// A phone client that forwards to a real OpenSSH ssh-agent, one agent connection per call:
// its identities become the phone's keys (the algorithm read from each key blob, comments
// ending in "deleted" marking deleted keys), its signatures the phone's signatures. Every sign
// request is recorded.
class SshAgentPhone : public phone::PhoneClient {
 public:
  explicit SshAgentPhone(std::filesystem::path agent_socket) : socket_(std::move(agent_socket)) {}

  boost::asio::awaitable<Result<std::vector<vemri_core::KeyMetadata>>> list_identities() override;
  boost::asio::awaitable<Result<Bytes>> sign(phone::SignRequest request) override;

  std::vector<phone::SignRequest> requests() const;
  // From now on, every signature handed back has its last byte changed.
  void tamper() { tamper_ = true; }

 private:
  std::filesystem::path socket_;
  mutable std::mutex mutex_;
  std::vector<phone::SignRequest> requests_;
  std::atomic<bool> tamper_ = false;
};

}  // namespace vemri_agent::testing
