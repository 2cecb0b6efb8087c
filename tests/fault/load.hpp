#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bluetooth.hpp"
#include "checks.hpp"
#include "harness.hpp"
#include "journal.hpp"

// The clients of a fault run: SSH clients listing and signing at a steady rate and in bursts,
// and vemri-cli; every answer is checked as it comes.
namespace fault {

class Session;

class Load {
 public:
  // Every answer is due within the daemon's own limit plus `margin`.
  Load(const e2e::Workstation& workstation, std::vector<PhoneKey> keys, Journal& journal,
       std::chrono::seconds margin);
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load();

  // A lister and a signer on a fresh connection each time, and one client that keeps its
  // connection for a few requests at a time.
  void start_steady();
  // Clients that connect at once, each listing, then signing with one key.
  void burst(int clients);
  // vemri-cli with this command, in the background.
  void cli(const std::string& command);
  // Ends the steady clients and waits until every client has its answer.
  void finish();

  // One listing: true when it held every key of the phone.
  bool keys_listed();
  // Connections to the daemon that clients hold now.
  int open_connections() const { return open_; }

 private:
  // One request on the session's connection: true when the listing held every key.
  bool list(Session& session);
  void sign(Session& session);
  // The key and flags of the n-th signature: Ed25519, RSA with SHA-256, RSA with SHA-512.
  std::pair<const PhoneKey*, std::uint32_t> signing(std::uint64_t n) const;
  void background(std::function<void()> work);
  // Joins the background clients that are done.
  void reap();

  const e2e::Workstation& workstation_;
  const std::vector<PhoneKey> keys_;
  Journal& journal_;
  const std::chrono::seconds margin_;
  SignatureLedger ledger_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<int> open_{0};
  std::vector<std::jthread> steady_;
  struct Client {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex clients_mutex_;
  std::list<Client> clients_;
};

}  // namespace fault
