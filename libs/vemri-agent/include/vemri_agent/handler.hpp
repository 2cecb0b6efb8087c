#pragma once

#include <async/mutex.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vemri_agent/endpoint/endpoint.hpp"
#include "vemri_agent/phone.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_protocol/agent/binding.hpp"
#include "vemri_protocol/agent/message.hpp"

// Serves one connection on the agent socket: identity listings and signatures through the
// phone client, and session bindings checked and remembered daemon-wide.
namespace vemri_agent::handler {

// The extension OpenSSH clients send to bind an agent connection to an SSH session.
inline constexpr std::string_view kSessionBindExtension = "session-bind@openssh.com";
// How long one signature may take on the phone, its user's approval included.
inline constexpr std::chrono::seconds kDefaultSignTimeout{120};

// Checks a signature the phone returned: key blob, the algorithm asked for, the signed data,
// the signature blob. The daemon uses vemri_crypto::verify::verify_agent_signature.
using SignatureCheck =
    std::function<vemri_core::Status(std::span<const std::uint8_t>, vemri_core::SignatureAlgorithm,
                                     std::span<const std::uint8_t>, std::span<const std::uint8_t>)>;

// Marks a request as being worked on: called once a whole request has been read, and what it
// gives is held until that request's answer has been written. A daemon that stops waits for
// these marks, and so for no connection that is idle or has sent only part of a request.
using InFlightMark = std::function<std::shared_ptr<const void>()>;

// The daemon-wide registry of bound session identifiers behind its async mutex; one instance,
// shared by every connection. The mutex is held for the whole of one binding.
struct LockedRegistry {
  async::Mutex mutex;
  vemri_protocol::agent::SessionIdRegistry registry;
};

// Everything of a handler but the verifier's type. Neither copied nor moved: it lives in the
// connection's task for as long as it serves.
class ConnectionHandlerBase {
 public:
  ConnectionHandlerBase(const ConnectionHandlerBase&) = delete;
  ConnectionHandlerBase& operator=(const ConnectionHandlerBase&) = delete;

  // Serves the stream one request at a time until the client closes it (success) or the byte
  // stream, the framing or an encoding fails (that error). Reading has no time limit.
  boost::asio::awaitable<vemri_core::Status> run(endpoint::BoxedStream stream);

  // One decoded request to its answer; never fails.
  boost::asio::awaitable<vemri_protocol::agent::AgentResponse> dispatch(
      vemri_protocol::agent::AgentRequest request);
  boost::asio::awaitable<vemri_protocol::agent::AgentResponse> request_identities();
  boost::asio::awaitable<vemri_protocol::agent::AgentResponse> sign(
      std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> data,
      std::uint32_t flags);
  boost::asio::awaitable<vemri_protocol::agent::AgentResponse> extension(
      std::string_view name, std::span<const std::uint8_t> contents);

  const vemri_protocol::agent::AgentConnection& connection() const { return connection_; }
  // The raw contents of the last session binding accepted on this connection.
  const std::optional<vemri_core::Bytes>& last_session_bind() const { return last_session_bind_; }

 protected:
  ConnectionHandlerBase(std::shared_ptr<phone::PhoneClient> phone,
                        std::shared_ptr<LockedRegistry> sessions,
                        const vemri_protocol::agent::HostKeyVerifier& verifier,
                        SignatureCheck signature_check, std::chrono::milliseconds sign_timeout,
                        InFlightMark in_flight);
  ~ConnectionHandlerBase() = default;

 private:
  vemri_protocol::agent::AgentConnection connection_;
  std::optional<vemri_core::Bytes> last_session_bind_;
  SignatureCheck signature_check_;
  std::chrono::milliseconds sign_timeout_;
  InFlightMark in_flight_;
  std::shared_ptr<phone::PhoneClient> phone_;
  std::shared_ptr<LockedRegistry> sessions_;
  const vemri_protocol::agent::HostKeyVerifier& verifier_;
};

namespace detail {
// Holds the verifier ahead of the handler's other state, so it exists before they refer to it.
template <typename Verifier>
struct VerifierSlot {
  Verifier verifier;
};
}  // namespace detail

// One connection's handler, generic over the host-key verifier (the daemon: SshKeyVerifier).
// Without an in-flight mark no request is marked.
template <std::derived_from<vemri_protocol::agent::HostKeyVerifier> Verifier>
class ConnectionHandler : private detail::VerifierSlot<Verifier>, public ConnectionHandlerBase {
 public:
  ConnectionHandler(std::shared_ptr<phone::PhoneClient> phone,
                    std::shared_ptr<LockedRegistry> sessions, Verifier verifier,
                    SignatureCheck signature_check,
                    std::chrono::milliseconds sign_timeout = kDefaultSignTimeout,
                    InFlightMark in_flight = {})
      : detail::VerifierSlot<Verifier>{std::move(verifier)},
        ConnectionHandlerBase(std::move(phone), std::move(sessions), this->verifier,
                              std::move(signature_check), sign_timeout, std::move(in_flight)) {}
};

}  // namespace vemri_agent::handler
