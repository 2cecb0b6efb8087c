// Agent message bodies as an SSH client sends them: every decoded request encodes back to the
// octets it was read from, and every answer the handler could build from it encodes to the
// wire shape a client reads.
#include <algorithm>
#include <cstdint>
#include <variant>

#include "check.hpp"
#include "sshkey/wire.hpp"
#include "vemri_protocol/agent/message.hpp"

namespace {

using vemri_core::Bytes;
using vemri_protocol::agent::AgentRequest;
using vemri_protocol::agent::AgentResponse;

// The wire form of a request, as a client writes it.
struct RequestEncoder {
  sshkey::wire::Writer& w;
  void operator()(const AgentRequest::RequestIdentities&) { w.u8(11); }
  void operator()(const AgentRequest::Sign& sign) {
    w.u8(13);
    FUZZ_CHECK(w.string(sign.key_blob) && w.string(sign.data));
    w.u32(sign.flags);
  }
  void operator()(const AgentRequest::Extension& extension) {
    w.u8(27);
    FUZZ_CHECK(w.string(extension.name));
    w.raw(extension.contents);
  }
  void operator()(const AgentRequest::Unsupported& unsupported) { w.u8(unsupported.message_type); }
};

Bytes encode(const AgentRequest& request) {
  sshkey::wire::Writer w;
  std::visit(RequestEncoder{w}, request.value);
  return w.take();
}

bool starts_with(std::span<const std::uint8_t> whole, const Bytes& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The answers a request can get, made from its own fields, read back field by field.
void check_answers(const AgentRequest& request) {
  const auto* sign = std::get_if<AgentRequest::Sign>(&request.value);
  if (!sign) return;
  const std::string comment(sign->data.begin(), sign->data.end());
  const AgentResponse listing{AgentResponse::IdentitiesAnswer{{{sign->key_blob, comment}}}};
  const auto listed = AgentResponse::encode(listing);
  FUZZ_CHECK(listed);
  sshkey::wire::Reader r(*listed);
  FUZZ_CHECK(r.u8() == 12 && r.u32() == 1u);
  const auto blob = r.string();
  const auto text = r.string();
  FUZZ_CHECK(blob && std::ranges::equal(*blob, sign->key_blob));
  FUZZ_CHECK(text && std::ranges::equal(*text, sign->data));
  FUZZ_CHECK(r.empty());

  const auto signed_answer = AgentResponse::encode({AgentResponse::SignResponse{sign->data}});
  FUZZ_CHECK(signed_answer);
  sshkey::wire::Reader s(*signed_answer);
  FUZZ_CHECK(s.u8() == 14);
  const auto signature = s.string();
  FUZZ_CHECK(signature && std::ranges::equal(*signature, sign->data) && s.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  const auto request = AgentRequest::decode(body);
  if (!request) {
    FUZZ_CHECK(request.error().is(vemri_core::Error::Kind::Malformed));
    return 0;
  }
  const Bytes again = encode(*request);
  const auto redecoded = AgentRequest::decode(again);
  FUZZ_CHECK(redecoded && *redecoded == *request);
  // An extension keeps every octet; the other kinds ignore what follows their fields.
  if (std::holds_alternative<AgentRequest::Extension>(request->value)) {
    FUZZ_CHECK(std::ranges::equal(again, body));
  } else {
    FUZZ_CHECK(starts_with(body, again));
  }
  check_answers(*request);
  return 0;
}
