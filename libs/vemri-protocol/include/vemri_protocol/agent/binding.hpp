#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_protocol/agent/session_bind.hpp"
#include "vemri_protocol/agent/signing_payload.hpp"

namespace vemri_protocol::agent {

// Checks that a host key signed a session identifier. Success means exactly that; an error
// means the signature does not verify or a blob does not parse.
class HostKeyVerifier {
 public:
  virtual ~HostKeyVerifier() = default;
  virtual vemri_core::Status verify_host_key_signature(
      std::span<const std::uint8_t> host_key, std::span<const std::uint8_t> session_id,
      std::span<const std::uint8_t> signature) const = 0;
};

// A session binding whose host-key signature has been checked.
struct VerifiedBinding {
  vemri_core::Bytes host_key;
  vemri_core::Bytes session_id;
  bool is_forwarding = false;
  friend bool operator==(const VerifiedBinding&, const VerifiedBinding&) = default;
};

// The session identifiers bound recently, daemon-wide, each with the host key that signed it,
// so that an identifier binds under no other host key while remembered. Bounded: the oldest
// identifier is forgotten when the registry is full.
class SessionIdRegistry {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Fails with a protocol error, changing nothing, when the identifier is remembered with
  // another host key. The same identifier with its own host key succeeds, changing nothing:
  // an SSH client binds every agent channel it forwards to the session it logged in with.
  vemri_core::Status record(std::span<const std::uint8_t> session_id,
                            std::span<const std::uint8_t> host_key);

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return kCapacity; }

 private:
  std::deque<std::string> order_;                      // oldest first
  std::unordered_map<std::string, std::string> seen_;  // identifier to its host key
};

// What a sign request must satisfy given the connection's binding.
struct AuthorizationRequirement {
  struct Refuse {
    std::string_view reason;
    friend bool operator==(const Refuse&, const Refuse&) = default;
  };
  struct Unconstrained {
    friend bool operator==(const Unconstrained&, const Unconstrained&) = default;
  };
  struct Bound {
    friend bool operator==(const Bound&, const Bound&) = default;
  };

  static constexpr std::string_view kHostKeyMismatch =
      "signed host key does not match the verified binding";
  static constexpr std::string_view kSessionIdMismatch =
      "signing payload session id does not match verified binding";

  std::variant<Refuse, Unconstrained, Bound> value;
  friend bool operator==(const AuthorizationRequirement&,
                         const AuthorizationRequirement&) = default;
};

// The session-binding state of one agent connection.
class AgentConnection {
 public:
  // Verifies the record, then remembers its session identifier; on any failure the binding
  // stays as it was. A binding made without forwarding is final.
  vemri_core::Status bind(UnverifiedSessionBind&& unverified, const HostKeyVerifier& verifier,
                          SessionIdRegistry& registry);

  AuthorizationRequirement authorization_requirement(
      const std::optional<SigningPayload>& payload) const;

  const std::optional<VerifiedBinding>& binding() const { return binding_; }

 private:
  std::optional<VerifiedBinding> binding_;
};

}  // namespace vemri_protocol::agent
