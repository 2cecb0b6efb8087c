/*
 * Judges agent answers against the fault run's invariants and records every outcome in the
 * Journal. refused sorts out closed connections, missed deadlines and Failure answers before any
 * parsing. check_listing matches listed blobs against the phone's keys. check_signature decodes,
 * verifies and then asks the SignatureLedger whether the signature is new. The ledger's set is
 * guarded by a mutex, so concurrent callers may share one.
 */
#include "checks.hpp"

#include <algorithm>

#include "sshkey/key.hpp"
#include "sshkey/verify.hpp"
#include "text/text.hpp"

namespace fault {
namespace {

std::string took_text(const Reply& reply) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(reply.took).count()) +
         " ms";
}

// A refusal: the agent's Failure, or a connection that closed (the daemon stopping or gone).
bool refused(const Reply& reply, const std::string& what, Journal& journal) {
  // A closed connection is only counted, not a violation, since the daemon may be stopping or
  // gone.
  if (reply.status == Reply::Status::closed) {
    journal.count(what + ": connection closed or refused");
    return true;
  }
  // A missed deadline is a violation, yet it still returns true so callers parse nothing.
  if (reply.status == Reply::Status::unanswered) {
    journal.violation("every request is answered within its limit",
                      what + ": no answer after " + took_text(reply));
    return true;
  }
  // A Failure answer is exactly one byte, type 5.
  if (reply.body.size() == 1 && reply.body[0] == kFailure) {
    journal.count(what + ": refused");
    return true;
  }
  return false;
}

}  // namespace

// insert's second member is false when the signature was already in the set.
bool SignatureLedger::first_time(const Bytes& signature) {
  const std::lock_guard lock(mutex_);
  return seen_.insert(signature).second;
}

std::string expected_algorithm(const PhoneKey& key, std::uint32_t flags) {
  if (!key.rsa) return "ssh-ed25519";
  // Flag 4 selects SHA-512 for RSA, so flags 2 give "rsa-sha2-256"; Ed25519 keys ignore the flags.
  return (flags & 4) ? "rsa-sha2-512" : "rsa-sha2-256";
}

bool check_listing(const Reply& reply, const std::vector<PhoneKey>& keys, Journal& journal) {
  if (refused(reply, "listing", journal)) return false;
  const auto listed = listed_keys(reply.body);
  if (!listed) {
    journal.violation("a listing holds only the phone's keys",
                      "not an identities answer: " + text::hex(reply.body));
    return false;
  }
  // A single unknown blob ends the check; the label is "every key" when counts match, "empty" at
  // zero, else "some keys".
  std::size_t known = 0;
  for (const auto& blob : *listed) {
    if (std::none_of(keys.begin(), keys.end(), [&](const PhoneKey& k) { return k.blob == blob; })) {
      journal.violation("a listing holds only the phone's keys", "unknown key " + text::hex(blob));
      return false;
    }
    ++known;
  }
  const bool all = known == keys.size() && listed->size() == keys.size();
  journal.count(all ? "listing: every key" : known == 0 ? "listing: empty" : "listing: some keys");
  return all;
}

void check_signature(const Reply& reply, const PhoneKey& key, std::uint32_t flags,
                     std::span<const std::uint8_t> data, SignatureLedger& ledger,
                     Journal& journal) {
  const std::string algorithm = expected_algorithm(key, flags);
  const std::string what = "signature " + algorithm;
  if (refused(reply, what, journal)) return;
  const auto blob = signature_of(reply.body);
  const auto public_key = sshkey::decode_public_key(key.blob);
  const auto signature = blob ? sshkey::decode_signature(*blob) : std::nullopt;
  // Any decode failure, algorithm mismatch or failed verification is one violation showing the
  // whole answer.
  if (!signature || !public_key || signature->algorithm != algorithm ||
      !sshkey::verify(*public_key, *signature, data)) {
    journal.violation("every signature verifies for the requested key and algorithm",
                      what + " with key " + key.comment + ": answer " + text::hex(reply.body));
    return;
  }
  // Only a verified signature reaches the ledger.
  if (!ledger.first_time(*blob)) {
    journal.violation("no signature is returned twice", what + ": " + text::hex(*blob));
    return;
  }
  journal.count(what + ": verified");
}

}  // namespace fault
