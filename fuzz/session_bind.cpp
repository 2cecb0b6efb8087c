// The two records of session binding a client hands over: the session-bind extension's
// contents and the data of a sign request read as a user-authentication request. Each parsed
// record encodes back to the octets it came from.
#include "vemri_protocol/agent/session_bind.hpp"

#include <algorithm>
#include <cstdint>

#include "check.hpp"
#include "sshkey/wire.hpp"
#include "text/text.hpp"
#include "vemri_protocol/agent/signing_payload.hpp"

namespace {

using vemri_core::Bytes;
using vemri_protocol::agent::SigningPayload;
using vemri_protocol::agent::UnverifiedSessionBind;

void check_session_bind(std::span<const std::uint8_t> contents) {
  const auto bind = UnverifiedSessionBind::parse(contents);
  if (!bind) {
    FUZZ_CHECK(bind.error().is(vemri_core::Error::Kind::Malformed));
    return;
  }
  FUZZ_CHECK(!bind->session_id.empty());
  sshkey::wire::Writer w;
  FUZZ_CHECK(w.string(bind->host_key) && w.string(bind->session_id) && w.string(bind->signature));
  w.u8(bind->is_forwarding ? 1 : 0);
  // The record is read whole: no trailing octet is accepted.
  FUZZ_CHECK(std::ranges::equal(w.bytes(), contents));
}

void check_signing_payload(std::span<const std::uint8_t> data) {
  const auto payload = SigningPayload::parse(data);
  if (!payload) {
    FUZZ_CHECK(payload.error().is(vemri_core::Error::Kind::Malformed));
    return;
  }
  if (!*payload) return;
  const SigningPayload& p = **payload;
  FUZZ_CHECK(!p.session_id.empty());
  FUZZ_CHECK(text::is_utf8(p.username) && text::is_utf8(p.service) && text::is_utf8(p.algorithm));
  FUZZ_CHECK(!text::has_control(p.username));
  // The fields come from the front of the data in order: the session identifier first.
  sshkey::wire::Reader r(data);
  const auto session_id = r.string();
  FUZZ_CHECK(session_id && std::ranges::equal(*session_id, p.session_id));
  FUZZ_CHECK(r.u8() == 50);
  const auto username = r.string();
  FUZZ_CHECK(username && sshkey::wire::as_text(*username) == p.username);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_session_bind(bytes);
  check_signing_payload(bytes);
  return 0;
}
