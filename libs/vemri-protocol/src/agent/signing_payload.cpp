/*
 * Recognises sign-request data as a publickey user-authentication request and pulls out the fields
 * that session binding compares. A shape mismatch gives none, which the binding check treats as
 * unconstrained. A recognised request with bad text or a missing host key is an error.
 */
#include "vemri_protocol/agent/signing_payload.hpp"

#include <string_view>

#include "sshkey/wire.hpp"
#include "text/text.hpp"

namespace vemri_protocol::agent {

using sshkey::wire::as_text;
using vemri_core::Error;
using vemri_core::fail;

namespace {

constexpr std::uint8_t kUserAuthRequest = 50;
constexpr std::string_view kPublicKey = "publickey";
constexpr std::string_view kPublicKeyHostbound = "publickey-hostbound-v00@openssh.com";

}  // namespace

vemri_core::Result<std::optional<SigningPayload>> SigningPayload::parse(
    std::span<const std::uint8_t> data) {
  // Fields are read in wire order: session id, type octet, username, service, method, a boolean
  // octet, algorithm, public key, and for hostbound a host key.
  constexpr std::optional<SigningPayload> none;
  sshkey::wire::Reader r(data);

  const auto session_id = r.string();
  // A missing or empty session identifier makes the data unrecognised, not an error.
  if (!session_id || session_id->empty()) return none;
  // A missing octet also compares unequal, so truncation here gives none.
  if (r.u8() != kUserAuthRequest) return none;
  const auto username = r.string();
  if (!username) return none;
  const auto service = r.string();
  if (!service) return none;
  const auto method = r.string();
  if (!method) return none;
  const bool hostbound = as_text(*method) == kPublicKeyHostbound;
  if (!hostbound && as_text(*method) != kPublicKey) return none;
  // The octet after the method must be exactly 1; any other value, or none, gives none.
  if (r.u8() != 1) return none;
  const auto algorithm = r.string();
  if (!algorithm || !r.string()) return none;  // the public key itself is not kept

  std::optional<vemri_core::Bytes> host_key;
  // Once hostbound is recognised, a missing host key is an error; octets after the last field read
  // are not examined.
  if (hostbound) {
    const auto key = r.string();
    if (!key) {
      return fail(Error::malformed("signing payload: hostbound request without a host key"));
    }
    host_key.emplace(key->begin(), key->end());
  }

  // Every field is read before any text is judged, so a missing host key is what gets reported.
  if (!text::is_utf8(*username)) {
    return fail(Error::malformed("signing payload: username is not utf-8"));
  }
  if (!text::is_utf8(*service)) {
    return fail(Error::malformed("signing payload: service is not utf-8"));
  }
  if (!text::is_utf8(*algorithm)) {
    return fail(Error::malformed("signing payload: algorithm is not utf-8"));
  }
  // Only the username is checked for control characters; service and algorithm need only be UTF-8.
  if (text::has_control(as_text(*username))) {
    return fail(Error::malformed("signing payload: username contains control characters"));
  }

  return SigningPayload{
      .session_id = {session_id->begin(), session_id->end()},
      .username = std::string(as_text(*username)),
      .service = std::string(as_text(*service)),
      .algorithm = std::string(as_text(*algorithm)),
      .host_key = std::move(host_key),
  };
}

}  // namespace vemri_protocol::agent
