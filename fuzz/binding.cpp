// The session-binding state machine of agent connections sharing one registry, driven by a
// script of bind records and sign payloads, against a model of what each step must do: a
// failed bind changes nothing, a binding without forwarding is final, an identifier binds
// under one host key only, and a payload of another session or host key is refused.
#include "vemri_protocol/agent/binding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "check.hpp"
#include "input.hpp"

namespace {

using vemri_core::Bytes;
using vemri_protocol::agent::AgentConnection;
using vemri_protocol::agent::AuthorizationRequirement;
using vemri_protocol::agent::SessionIdRegistry;
using vemri_protocol::agent::SigningPayload;
using vemri_protocol::agent::UnverifiedSessionBind;
using vemri_protocol::agent::VerifiedBinding;

// Accepts a signature whose first octet is even, so that scripts reach both outcomes.
class ParityVerifier final : public vemri_protocol::agent::HostKeyVerifier {
 public:
  vemri_core::Status verify_host_key_signature(
      std::span<const std::uint8_t>, std::span<const std::uint8_t>,
      std::span<const std::uint8_t> signature) const override {
    if (!signature.empty() && signature[0] % 2 == 0) return {};
    return vemri_core::fail(vemri_core::Error::verification("host key signature is invalid"));
  }
};

struct Model {
  std::map<Bytes, Bytes> host_key_of;  // session identifier to the host key that bound it
};

void bind(AgentConnection& connection, Model& model, SessionIdRegistry& registry,
          const Bytes& record) {
  auto unverified = UnverifiedSessionBind::parse(record);
  if (!unverified) return;
  const UnverifiedSessionBind copy = *unverified;
  const std::optional<VerifiedBinding> before = connection.binding();
  const std::size_t remembered = registry.size();

  const auto known = model.host_key_of.find(copy.session_id);
  const bool expected = (!before || before->is_forwarding) && !copy.signature.empty() &&
                        copy.signature[0] % 2 == 0 &&
                        (known == model.host_key_of.end() || known->second == copy.host_key);
  const bool ok = connection.bind(std::move(*unverified), ParityVerifier{}, registry).has_value();

  FUZZ_CHECK(ok == expected);
  if (!ok) {
    FUZZ_CHECK(connection.binding() == before);
    FUZZ_CHECK(registry.size() == remembered);
    return;
  }
  model.host_key_of.emplace(copy.session_id, copy.host_key);
  FUZZ_CHECK(registry.size() == model.host_key_of.size());
  const VerifiedBinding now{copy.host_key, copy.session_id, copy.is_forwarding};
  FUZZ_CHECK(connection.binding() == now);
}

void authorize(const AgentConnection& connection, const Bytes& data) {
  const auto payload = SigningPayload::parse(data);
  if (!payload) return;
  using R = AuthorizationRequirement;
  const R requirement = connection.authorization_requirement(*payload);
  const auto& binding = connection.binding();
  if (!binding || binding->is_forwarding || !*payload) {
    FUZZ_CHECK(requirement == R{R::Unconstrained{}});
    return;
  }
  const SigningPayload& p = **payload;
  if (p.host_key && *p.host_key != binding->host_key) {
    FUZZ_CHECK(requirement == R{R::Refuse{R::kHostKeyMismatch}});
  } else if (p.session_id != binding->session_id) {
    FUZZ_CHECK(requirement == R{R::Refuse{R::kSessionIdMismatch}});
  } else {
    FUZZ_CHECK(requirement == R{R::Bound{}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  SessionIdRegistry registry;
  std::array<AgentConnection, 2> connections;
  Model model;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    AgentConnection& connection = connections[op & 1];
    const Bytes piece = in.chunk();
    if (op & 2) {
      authorize(connection, piece);
    } else {
      bind(connection, model, registry, piece);
    }
  }
  return 0;
}
