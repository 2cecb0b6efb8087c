/*
 * Serves one agent connection: run reads each framed message, decodes it, hands it to dispatch,
 * and writes back exactly one encoded answer before reading the next. dispatch sends each request
 * kind to request_identities, sign or extension, and each of them asks the phone through phone_.
 * sign and extension share per-connection state in connection_ and last_session_bind_: a session
 * binding accepted by extension is recorded there and travels with every later sign request on the
 * same connection. The sessions registry is shared beyond this connection, and its mutex is held
 * while a binding is checked and recorded.
 */
#include "vemri_agent/handler.hpp"

#include <algorithm>
#include <async/timeout.hpp>
#include <utility>

#include "log/log.hpp"
#include "text/text.hpp"
#include "vemri_agent/codec.hpp"
#include "vemri_protocol/agent/session_bind.hpp"
#include "vemri_protocol/agent/signing_payload.hpp"

namespace vemri_agent::handler {

namespace {

namespace asio = boost::asio;
namespace agent = vemri_protocol::agent;
using agent::AgentRequest;
using agent::AgentResponse;
using vemri_core::KeyAlgorithm;
using vemri_core::SignatureAlgorithm;

constexpr std::string_view kLogTarget = "vemri_agent::handler";

// The sign request flags with which a client asks for an RSA signature with SHA-2.
constexpr std::uint32_t kRsaSha2_256 = 2;
constexpr std::uint32_t kRsaSha2_512 = 4;

// The plain failure answer that every refusal below returns; only an unknown extension name gets
// ExtensionFailure instead.
AgentResponse failure() { return {AgentResponse::Failure{}}; }

// None for an RSA key whose client asked for no SHA-2 upgrade: SHA-1 is never requested.
std::optional<SignatureAlgorithm> choose_algorithm(const KeyAlgorithm& key, std::uint32_t flags) {
  // Any key that is not RSA gets SshEd25519 whatever the flags. For RSA the 512 bit is tested
  // first, so flags 6 (both bits) give RsaSha2_512, flags 2 give RsaSha2_256, and flags 0, or any
  // value with neither bit, give none.
  if (!key.is_rsa()) return SignatureAlgorithm::SshEd25519;
  if (flags & kRsaSha2_512) return SignatureAlgorithm::RsaSha2_512;
  if (flags & kRsaSha2_256) return SignatureAlgorithm::RsaSha2_256;
  return std::nullopt;
}

}  // namespace

ConnectionHandlerBase::ConnectionHandlerBase(std::shared_ptr<phone::PhoneClient> phone,
                                             std::shared_ptr<LockedRegistry> sessions,
                                             const agent::HostKeyVerifier& verifier,
                                             SignatureCheck signature_check,
                                             std::chrono::milliseconds sign_timeout,
                                             InFlightMark in_flight)
    : signature_check_(std::move(signature_check)),
      sign_timeout_(sign_timeout),
      in_flight_(std::move(in_flight)),
      phone_(std::move(phone)),
      sessions_(std::move(sessions)),
      verifier_(verifier) {}

// Ends with success when the client closes between messages, and with the error when reading,
// encoding or writing fails. A request that does not decode, or that is refused, is still
// answered, so one bad message does not end the connection.
asio::awaitable<vemri_core::Status> ConnectionHandlerBase::run(endpoint::BoxedStream stream) {
  for (;;) {
    auto body = co_await codec::read_message(*stream);
    if (!body) co_return vemri_core::fail(body.error());
    if (!*body) co_return vemri_core::Status{};  // the client closed the connection
    // Held until the answer has been written, the end of this turn of the loop.
    const auto working = in_flight_ ? in_flight_() : nullptr;

    auto request = AgentRequest::decode(**body);
    // Starts as the failure answer, so a message that does not decode is answered with failure
    // rather than dropped.
    AgentResponse response = failure();
    if (request) {
      response = co_await dispatch(std::move(*request));
    } else {
      logging::debug(kLogTarget, "malformed agent message", {{"error", request.error().display()}});
    }

    // Failing to encode the answer ends the connection, since nothing could be written back for
    // this request.
    const auto encoded = AgentResponse::encode(response);
    if (!encoded) co_return vemri_core::fail(encoded.error());
    if (auto written = co_await codec::write_message(*stream, *encoded); !written) {
      co_return vemri_core::fail(written.error());
    }
  }
}

// Routes on the decoded alternative; a message of any other type is logged with its type number
// and refused with the plain failure.
asio::awaitable<AgentResponse> ConnectionHandlerBase::dispatch(AgentRequest request) {
  if (std::holds_alternative<AgentRequest::RequestIdentities>(request.value)) {
    co_return co_await request_identities();
  }
  if (const auto* sign_request = std::get_if<AgentRequest::Sign>(&request.value)) {
    co_return co_await sign(sign_request->key_blob, sign_request->data, sign_request->flags);
  }
  if (const auto* ext = std::get_if<AgentRequest::Extension>(&request.value)) {
    co_return co_await extension(ext->name, ext->contents);
  }
  const auto& unsupported = std::get<AgentRequest::Unsupported>(request.value);
  logging::debug(kLogTarget, "refusing unsupported agent message",
                 {{"message_type", unsupported.message_type}});
  co_return failure();
}

// Only Active keys are listed. A phone error gives the failure answer rather than an empty list.
asio::awaitable<AgentResponse> ConnectionHandlerBase::request_identities() {
  const auto keys = co_await phone_->list_identities();
  if (!keys) {
    logging::warn(kLogTarget, "identity enumeration failed", {{"error", keys.error().display()}});
    co_return failure();
  }
  AgentResponse::IdentitiesAnswer answer;
  for (const auto& key : *keys) {
    if (key.state == vemri_core::KeyState::Active) {
      // The comment is the phone's text, and clients print it as it comes (ssh-add -L): a
      // control character in it could steer their terminal or break one key's line in two.
      answer.identities.push_back({key.public_key, text::printable(key.comment)});
    }
  }
  co_return AgentResponse{std::move(answer)};
}

asio::awaitable<AgentResponse> ConnectionHandlerBase::sign(std::span<const std::uint8_t> key_blob,
                                                           std::span<const std::uint8_t> data,
                                                           std::uint32_t flags) {
  // The key list is fetched afresh for each request, and the blob must match an Active key byte
  // for byte, so a key that has stopped being active since an earlier listing is refused.
  const auto keys = co_await phone_->list_identities();
  if (!keys) {
    logging::warn(kLogTarget, "cannot resolve signing key", {{"error", keys.error().display()}});
    co_return failure();
  }
  const auto key = std::ranges::find_if(*keys, [&](const vemri_core::KeyMetadata& k) {
    return k.state == vemri_core::KeyState::Active && std::ranges::equal(k.public_key, key_blob);
  });
  if (key == keys->end()) co_return failure();

  const auto algorithm = choose_algorithm(key->algorithm, flags);
  if (!algorithm) {
    logging::warn(kLogTarget, "refusing RSA/SHA-1: client requested no SHA-2 upgrade",
                  {{"key", key->key_id.display()}});
    co_return failure();
  }

  // Data that is not a user-authentication request of a recognised shape carries no payload.
  auto parsed = agent::SigningPayload::parse(data);
  // A payload that does not parse is not an error: the request goes on with no payload, and the
  // connection's authorization_requirement decides what that allows.
  const std::optional<agent::SigningPayload> payload =
      parsed ? std::move(*parsed) : std::optional<agent::SigningPayload>{};
  // Only a Refuse requirement stops the request here; any other lets it go on to the phone.
  const auto requirement = connection_.authorization_requirement(payload);
  if (const auto* refuse =
          std::get_if<agent::AuthorizationRequirement::Refuse>(&requirement.value)) {
    logging::warn(kLogTarget, "refusing signing request", {{"reason", refuse->reason}});
    co_return failure();
  }

  logging::info(kLogTarget, "requesting signature",
                {{"key", key->key_id.display()}, {"algorithm", vemri_core::ssh_name(*algorithm)}});
  // session_bind is the raw contents of the last binding accepted on this connection, and stays
  // absent when none has been.
  phone::SignRequest request{
      .key_id = key->key_id,
      .public_key = key->public_key,
      .data = vemri_core::Bytes(data.begin(), data.end()),
      .session_bind = last_session_bind_,
      .algorithm = *algorithm,
  };
  // The result has two layers: an empty outer one means the timeout ran out, and the inner Result
  // carries the phone's signature or its refusal.
  auto signature = co_await async::with_timeout(sign_timeout_, phone_->sign(std::move(request)));
  if (!signature) {
    logging::warn(kLogTarget, "phone did not respond in time",
                  {{"timeout_ms", static_cast<std::uint64_t>(sign_timeout_.count())}});
    co_return failure();
  }
  if (!*signature) {
    logging::info(kLogTarget, "phone declined or failed to sign",
                  {{"error", signature->error().display()}});
    co_return failure();
  }
  // The phone's signature is checked against the key's public key, the chosen algorithm and the
  // exact data before any of it reaches the client.
  if (auto checked = signature_check_(key->public_key, *algorithm, data, **signature); !checked) {
    logging::error(kLogTarget, "phone returned an invalid signature",
                   {{"error", checked.error().display()}, {"key", key->key_id.display()}});
    co_return failure();
  }
  co_return AgentResponse{AgentResponse::SignResponse{std::move(**signature)}};
}

asio::awaitable<AgentResponse> ConnectionHandlerBase::extension(
    std::string_view name, std::span<const std::uint8_t> contents) {
  // Any other extension name gets ExtensionFailure, not the plain failure that a bad session
  // binding gets below.
  if (name != kSessionBindExtension) co_return AgentResponse{AgentResponse::ExtensionFailure{}};
  auto unverified = agent::UnverifiedSessionBind::parse(contents);
  if (!unverified) {
    logging::debug(kLogTarget, "unparseable session binding",
                   {{"error", unverified.error().display()}});
    co_return failure();
  }
  AgentResponse response = failure();
  {
    // Held across verification and recording, so one identifier never binds under two keys.
    auto guard = co_await sessions_->mutex.lock();
    if (auto bound = connection_.bind(std::move(*unverified), verifier_, sessions_->registry);
        !bound) {
      logging::warn(kLogTarget, "session binding refused", {{"error", bound.error().display()}});
    } else {
      // Recorded only once the binding is accepted; a refused binding leaves any earlier recorded
      // one in place for later sign requests.
      last_session_bind_ = vemri_core::Bytes(contents.begin(), contents.end());
      response = AgentResponse{AgentResponse::Success{}};
    }
  }
  // Returned after the guard's scope has closed, so the registry lock is not held while the answer
  // is written.
  co_return response;
}

}  // namespace vemri_agent::handler
