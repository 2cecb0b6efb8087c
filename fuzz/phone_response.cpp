// Responses as the phone sends them, after the secure link has opened them: a decoded
// response written again in the phone's wire form decodes to the same value, and is no longer
// than what was read (octets after the last field are not examined).
#include <algorithm>
#include <cstdint>
#include <variant>

#include "check.hpp"
#include "sshkey/wire.hpp"
#include "vemri_protocol/vemri.hpp"

namespace {

using vemri_core::KeyAlgorithm;
using vemri_protocol::vemri::Response;

// The phone's side of the language.
struct PhoneEncoder {
  sshkey::wire::Writer& w;

  void str(std::span<const std::uint8_t> bytes) { FUZZ_CHECK(w.string(bytes)); }
  void str(std::string_view text) { FUZZ_CHECK(w.string(text)); }
  void algorithm(const KeyAlgorithm& a) {
    w.u32(a.is_rsa() ? 1 : 2).u32(a.is_rsa() ? a.bits : 256);
  }

  void operator()(const Response::Identities& v) {
    w.u32(static_cast<std::uint32_t>(v.identities.size()));
    for (const auto& identity : v.identities) {
      str(identity.key_blob);
      str(identity.comment);
      algorithm(identity.algorithm);
    }
  }
  void operator()(const Response::Signature& v) { str(v.signature); }
  void operator()(const Response::SessionHandshake& v) { str(v.message); }
  void operator()(const Response::PairingState& v) { w.u8(v.scanned).u8(v.stored); }
  void operator()(const Response::PairingHandshake& v) {
    str(v.reply);
    str(v.text);
    str(v.signing_key);
  }
  void operator()(const Response::Window& v) {
    w.u64(v.expires);
    str(v.description);
  }
  void operator()(const Response::GeneratedKey& v) {
    str(v.public_key);
    str(v.name);
    algorithm(v.algorithm);
  }
  void operator()(const Response::Metadata& v) { str(v.bundle); }
  void operator()(const Response::Refusal& v) { str(v.reason); }
};

std::vector<std::uint8_t> encode(const Response& response) {
  sshkey::wire::Writer w;
  std::visit([&](const auto& v) { w.u8(std::decay_t<decltype(v)>::kType); }, response.value);
  w.u64(response.request_id.value);
  std::visit(PhoneEncoder{w}, response.value);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response = Response::decode({data, size});
  if (!response) {
    FUZZ_CHECK(response.error().is(vemri_core::Error::Kind::Malformed));
    return 0;
  }
  const auto again = encode(*response);
  FUZZ_CHECK(again.size() <= size);
  FUZZ_CHECK(again.front() == data[0]);
  const auto redecoded = Response::decode(again);
  FUZZ_CHECK(redecoded && *redecoded == *response);
  return 0;
}
