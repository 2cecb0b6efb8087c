/*
 * Binds an agent connection to one SSH session and decides how later sign requests relate to that
 * binding. A record is verified, then its session identifier goes into a shared registry, and only
 * then is the connection's binding set.
 */
#include "vemri_protocol/agent/binding.hpp"

#include <algorithm>

#include "sshkey/wire.hpp"

namespace vemri_protocol::agent {

using vemri_core::Error;
using vemri_core::fail;

vemri_core::Status SessionIdRegistry::record(std::span<const std::uint8_t> session_id,
                                             std::span<const std::uint8_t> host_key) {
  std::string id(sshkey::wire::as_text(session_id));
  // A repeat with the same host key is accepted, so one session may bind several connections; a
  // known identifier with a different host key fails.
  if (const auto known = seen_.find(id); known != seen_.end()) {
    if (known->second == sshkey::wire::as_text(host_key)) return {};
    return fail(Error::protocol("duplicate session identifier"));
  }
  // At capacity the oldest identifier in insertion order is forgotten, so the registry holds at
  // most kCapacity entries.
  if (order_.size() == kCapacity) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.emplace(id, sshkey::wire::as_text(host_key));
  order_.push_back(std::move(id));
  return {};
}

vemri_core::Status AgentConnection::bind(UnverifiedSessionBind&& unverified,
                                         const HostKeyVerifier& verifier,
                                         SessionIdRegistry& registry) {
  // A forwarding binding may be replaced by a later bind; an authentication binding is final.
  if (binding_ && !binding_->is_forwarding) {
    return fail(Error::protocol("connection already bound for authentication"));
  }
  // Verify before recording, so that a forged record cannot burn a session identifier.
  if (auto s = verifier.verify_host_key_signature(unverified.host_key, unverified.session_id,
                                                  unverified.signature);
      !s) {
    return s;
  }
  if (auto s = registry.record(unverified.session_id, unverified.host_key); !s) return s;
  binding_ = VerifiedBinding{
      .host_key = std::move(unverified.host_key),
      .session_id = std::move(unverified.session_id),
      .is_forwarding = unverified.is_forwarding,
  };
  return {};
}

AuthorizationRequirement AgentConnection::authorization_requirement(
    const std::optional<SigningPayload>& payload) const {
  using R = AuthorizationRequirement;
  // No binding, no recognised payload or a forwarding binding leaves signing unconstrained; the
  // host key is compared only when the payload carries one.
  if (!binding_ || !payload || binding_->is_forwarding) return {R::Unconstrained{}};
  if (payload->host_key && !std::ranges::equal(*payload->host_key, binding_->host_key)) {
    return {R::Refuse{R::kHostKeyMismatch}};
  }
  if (!std::ranges::equal(payload->session_id, binding_->session_id)) {
    return {R::Refuse{R::kSessionIdMismatch}};
  }
  return {R::Bound{}};
}

}  // namespace vemri_protocol::agent
