#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agent_client.hpp"
#include "bluetooth.hpp"
#include "journal.hpp"

// The invariants of one agent answer: a listing holds only the phone's keys, a signature
// verifies for the requested key and algorithm and was never returned before.
namespace fault {

// Every signature returned so far (each request signs data of its own, so a signature seen
// twice answered another request).
class SignatureLedger {
 public:
  // False when it was there already.
  bool first_time(const Bytes& signature);

 private:
  std::mutex mutex_;
  std::set<Bytes> seen_;
};

// The algorithm the agent must use for this key and these flags ("rsa-sha2-512" for flag 4).
std::string expected_algorithm(const PhoneKey& key, std::uint32_t flags);

// Records the outcome; true when the listing held every phone key.
bool check_listing(const Reply& reply, const std::vector<PhoneKey>& keys, Journal& journal);
void check_signature(const Reply& reply, const PhoneKey& key, std::uint32_t flags,
                     std::span<const std::uint8_t> data, SignatureLedger& ledger, Journal& journal);

}  // namespace fault
