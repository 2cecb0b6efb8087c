/*
 * Decodes agent request bodies and encodes agent response bodies. decode reads the type octet and
 * hands a reader over the rest to a per-type helper, while any type other than the three served
 * becomes Unsupported. encode visits the response variant with Encoder, which writes the type
 * octet and then the payload into one writer whose octets become the body.
 */
#include "vemri_protocol/agent/message.hpp"

#include <limits>

#include "sshkey/wire.hpp"
#include "text/text.hpp"

namespace vemri_protocol::agent {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;

namespace {

constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kSuccess = 6;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;
constexpr std::uint8_t kExtension = 27;
constexpr std::uint8_t kExtensionFailure = 28;

// Copies out of the reader's view, so the request owns its bytes once the input buffer is gone.
Bytes copy(sshkey::wire::ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

Result<AgentRequest> decode_sign(sshkey::wire::Reader& r) {
  const auto key_blob = r.string();
  if (!key_blob) return fail(Error::malformed("truncated string"));
  const auto data = r.string();
  if (!data) return fail(Error::malformed("truncated string"));
  // Octets after the flags are never read, so trailing data is accepted.
  const auto flags = r.u32();
  if (!flags) return fail(Error::malformed("missing sign flags"));
  return AgentRequest{AgentRequest::Sign{copy(*key_blob), copy(*data), *flags}};
}

Result<AgentRequest> decode_extension(sshkey::wire::Reader& r) {
  const auto name = r.string();
  if (!name) return fail(Error::malformed("truncated string"));
  // Only the name is checked; the contents are the unread remainder, possibly empty, copied as
  // they are.
  if (!text::is_utf8(*name)) return fail(Error::malformed("string is not valid utf-8"));
  return AgentRequest{
      AgentRequest::Extension{std::string(sshkey::wire::as_text(*name)), copy(r.rest())}};
}

struct Encoder {
  sshkey::wire::Writer& w;

  vemri_core::Status string(sshkey::wire::ByteSpan bytes) {
    // A failed string write becomes a protocol error that stops encoding at once.
    if (!w.string(bytes)) return fail(Error::protocol("failed to encode string"));
    return {};
  }

  vemri_core::Status operator()(const AgentResponse::IdentitiesAnswer& answer) {
    w.u8(kIdentitiesAnswer);
    // The count travels as a u32, so a longer list fails instead of wrapping; each identity then
    // follows as a key-blob string and a comment string.
    if (answer.identities.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(Error::protocol("too many identities"));
    }
    w.u32(static_cast<std::uint32_t>(answer.identities.size()));
    for (const auto& identity : answer.identities) {
      if (auto s = string(identity.key_blob); !s) return s;
      if (auto s = string(sshkey::wire::as_bytes(identity.comment)); !s) return s;
    }
    return {};
  }
  vemri_core::Status operator()(const AgentResponse::SignResponse& response) {
    w.u8(kSignResponse);
    return string(response.signature);
  }
  vemri_core::Status operator()(const AgentResponse::Failure&) { return type_only(kFailure); }
  vemri_core::Status operator()(const AgentResponse::Success&) { return type_only(kSuccess); }
  vemri_core::Status operator()(const AgentResponse::ExtensionFailure&) {
    return type_only(kExtensionFailure);
  }

  vemri_core::Status type_only(std::uint8_t type) {
    w.u8(type);
    return {};
  }
};

}  // namespace

Result<AgentRequest> AgentRequest::decode(std::span<const std::uint8_t> body) {
  if (body.empty()) return fail(Error::malformed("empty agent message"));
  // The reader starts after the type octet, so each helper sees only the payload.
  sshkey::wire::Reader r(body.subspan(1));
  switch (body[0]) {
    // Anything after the type is ignored: there is nothing to read.
    case kRequestIdentities: return AgentRequest{RequestIdentities{}};
    case kSignRequest: return decode_sign(r);
    case kExtension: return decode_extension(r);
    // Unknown types decode successfully and keep their type octet, leaving the answer to the
    // caller.
    default: return AgentRequest{Unsupported{body[0]}};
  }
}

Result<Bytes> AgentResponse::encode(const AgentResponse& response) {
  sshkey::wire::Writer w;
  // On failure the partly written octets are dropped; otherwise the writer's octets are the body,
  // with no length frame.
  if (auto s = std::visit(Encoder{w}, response.value); !s) return fail(std::move(s.error()));
  return w.take();
}

}  // namespace vemri_protocol::agent
