/*
 * Parses a session-bind extension's contents into owned copies: three length-prefixed strings,
 * then exactly one flag octet that must be 0 or 1.
 */
#include "vemri_protocol/agent/session_bind.hpp"

#include "sshkey/wire.hpp"

namespace vemri_protocol::agent {

using vemri_core::Error;
using vemri_core::fail;

vemri_core::Result<UnverifiedSessionBind> UnverifiedSessionBind::parse(
    std::span<const std::uint8_t> contents) {
  sshkey::wire::Reader r(contents);
  const auto host_key = r.string();
  if (!host_key) return fail(Error::malformed("session-bind: hostkey"));
  const auto session_id = r.string();
  if (!session_id) return fail(Error::malformed("session-bind: session id"));
  const auto signature = r.string();
  if (!signature) return fail(Error::malformed("session-bind: signature"));
  // Exactly one octet must remain: none fails as a missing flag and two or more fail as trailing
  // data, so the dereference below always has a value.
  if (r.empty()) return fail(Error::malformed("session-bind: missing forwarding flag"));
  if (r.remaining() > 1) return fail(Error::malformed("session-bind: trailing data"));
  const auto flag = *r.u8();
  if (flag > 1) return fail(Error::malformed("session-bind: invalid boolean"));
  // The empty session identifier is refused only after the layout passes; empty host keys and
  // signatures are left for the verifier.
  if (session_id->empty()) return fail(Error::malformed("session-bind: empty session id"));
  return UnverifiedSessionBind{
      .host_key = {host_key->begin(), host_key->end()},
      .session_id = {session_id->begin(), session_id->end()},
      .signature = {signature->begin(), signature->end()},
      .is_forwarding = flag == 1,
  };
}

}  // namespace vemri_protocol::agent
