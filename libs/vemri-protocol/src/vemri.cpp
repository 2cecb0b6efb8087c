/*
 * Turns requests into vemri messages and vemri messages back into responses, on top of the sshkey
 * wire reader and writer. Encoding visits the request's variant, writes a type octet taken from
 * the alternative's kType and the 64-bit request id, then lets BodyWriter append that kind's
 * fields. Decoding takes the first octet as the type, reads the 64-bit id, and read_body picks the
 * reader for that type. The shared read helpers turn any truncated field into a malformed error,
 * and text fields must also be valid UTF-8.
 */
#include "vemri_protocol/vemri.hpp"

#include <type_traits>

#include "text/text.hpp"

namespace vemri_protocol::vemri {

using sshkey::wire::as_bytes;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyAlgorithm;
using vemri_core::Result;
using vemri_core::Status;

namespace {

// Writes the body of each request after its header.
struct BodyWriter {
  // Borrowed writer; a BodyWriter must not outlive the Writer it appends to.
  sshkey::wire::Writer& w;

  Status operator()(const Request::ListIdentities&) { return {}; }
  Status operator()(const Request::SessionHandshake& r) { return write_bytes(w, r.message); }
  Status operator()(const Request::PairingStatus&) { return {}; }
  Status operator()(const Request::PairingHandshake& r) { return write_bytes(w, r.message); }
  Status operator()(const Request::PairingConfirm& r) {
    w.u8(r.accepted ? 1 : 0);
    return {};
  }
  Status operator()(const Request::Sign& r) {
    // Fields go out as key blob, data, algorithm code, session bind, each byte field
    // length-prefixed; the first field the writer refuses stops the body.
    if (auto s = write_bytes(w, r.public_key); !s) return s;
    if (auto s = write_bytes(w, r.data); !s) return s;
    // The phone numbers the signature algorithms from one.
    w.u32(static_cast<std::uint32_t>(r.algorithm) + 1);
    return write_bytes(w, r.session_bind);
  }
  Status operator()(const Request::AuthorizeWindow& r) {
    w.u32(r.duration);
    return {};
  }
  Status operator()(const Request::GenerateKey& r) {
    // Key type and name are sent as length-prefixed text on either side of the 32-bit bit count.
    if (auto s = write_bytes(w, as_bytes(r.key_type)); !s) return s;
    w.u32(r.bits);
    return write_bytes(w, as_bytes(r.name));
  }
  Status operator()(const Request::FetchMetadata&) { return {}; }
  Status operator()(const Request::ActiveWindow&) { return {}; }
};

Result<std::uint64_t> read_u64(sshkey::wire::Reader& r) {
  const auto v = r.u64();
  if (!v) return fail(Error::malformed("truncated vemri u64"));
  return *v;
}

// Only octets 0 and 1 are booleans; a 2, for example, is refused rather than read as true.
Result<bool> read_flag(sshkey::wire::Reader& r) {
  const auto octet = r.u8();
  if (!octet) return fail(Error::malformed("truncated vemri bool"));
  if (*octet > 1) return fail(Error::malformed("invalid vemri bool"));
  return *octet == 1;
}

// The algorithm code and the bit size are both read before the code is judged.
Result<KeyAlgorithm> read_key_algorithm(sshkey::wire::Reader& r) {
  const auto code = read_u32(r);
  if (!code) return fail(code.error());
  const auto bits = read_u32(r);
  if (!bits) return fail(bits.error());
  // For code 2 the bit size is still consumed, so the next field starts at the right octet even
  // though that case does not use it.
  switch (*code) {
    case 1: return KeyAlgorithm::rsa(*bits);
    case 2: return KeyAlgorithm::ed25519();
    default: return fail(Error::malformed("unknown key algorithm"));
  }
}

// One record is a key blob, a UTF-8 comment, then the algorithm code and bit size.
Result<IdentityRecord> read_identity(sshkey::wire::Reader& r) {
  auto key_blob = read_bytes(r);
  if (!key_blob) return fail(key_blob.error());
  auto comment = read_string(r);
  if (!comment) return fail(comment.error());
  const auto algorithm = read_key_algorithm(r);
  if (!algorithm) return fail(algorithm.error());
  return IdentityRecord{std::move(*key_blob), std::move(*comment), *algorithm};
}

Result<Response::Value> read_identities(sshkey::wire::Reader& r) {
  const auto count = read_u32(r);
  if (!count) return fail(count.error());
  // Each record takes at least one octet, so a count beyond the octets left is forged; checking
  // it first keeps the reservation below bounded by the message size.
  if (*count > r.remaining()) return fail(Error::malformed("identity count exceeds message"));
  Response::Identities out;
  out.identities.reserve(*count);
  // The first record that fails to read fails the whole list; no partial list is returned.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto record = read_identity(r);
    if (!record) return fail(record.error());
    out.identities.push_back(std::move(*record));
  }
  return out;
}

// Two flags in a fixed order, scanned then stored, each 0 or 1.
Result<Response::Value> read_pairing_state(sshkey::wire::Reader& r) {
  const auto scanned = read_flag(r);
  if (!scanned) return fail(scanned.error());
  const auto stored = read_flag(r);
  if (!stored) return fail(stored.error());
  return Response::PairingState{*scanned, *stored};
}

Result<Response::Value> read_pairing_handshake(sshkey::wire::Reader& r) {
  auto reply = read_bytes(r);
  if (!reply) return fail(reply.error());
  auto text = read_string(r);
  if (!text) return fail(text.error());
  auto signing_key = read_bytes(r);
  if (!signing_key) return fail(signing_key.error());
  return Response::PairingHandshake{std::move(*reply), std::move(*text), std::move(*signing_key)};
}

// The expiry is a raw 64-bit number, read before the description text.
Result<Response::Value> read_window(sshkey::wire::Reader& r) {
  const auto expires = read_u64(r);
  if (!expires) return fail(expires.error());
  auto description = read_string(r);
  if (!description) return fail(description.error());
  return Response::Window{*expires, std::move(*description)};
}

Result<Response::Value> read_generated_key(sshkey::wire::Reader& r) {
  auto public_key = read_bytes(r);
  if (!public_key) return fail(public_key.error());
  auto name = read_string(r);
  if (!name) return fail(name.error());
  const auto algorithm = read_key_algorithm(r);
  if (!algorithm) return fail(algorithm.error());
  return Response::GeneratedKey{std::move(*public_key), std::move(*name), *algorithm};
}

// A body of one field, read by `read` and wrapped into the response kind T.
template <typename T, typename Read>
Result<Response::Value> single_field(sshkey::wire::Reader& r, Read read) {
  // read is read_bytes or read_string as the type needs; its error is passed on unchanged.
  auto field = read(r);
  if (!field) return fail(field.error());
  return T{std::move(*field)};
}

// Every response type other than those listed is refused as malformed, so a new type needs a case
// here.
Result<Response::Value> read_body(std::uint8_t type, sshkey::wire::Reader& r) {
  using R = Response;
  switch (type) {
    case R::Identities::kType: return read_identities(r);
    case R::Signature::kType: return single_field<R::Signature>(r, read_bytes);
    case R::SessionHandshake::kType: return single_field<R::SessionHandshake>(r, read_bytes);
    case R::PairingState::kType: return read_pairing_state(r);
    case R::PairingHandshake::kType: return read_pairing_handshake(r);
    case R::Window::kType: return read_window(r);
    case R::GeneratedKey::kType: return read_generated_key(r);
    case R::Metadata::kType: return single_field<R::Metadata>(r, read_bytes);
    case R::Refusal::kType: return single_field<R::Refusal>(r, read_string);
    default: return fail(Error::malformed("unknown vemri response type"));
  }
}

}  // namespace

// Copies the field out so the result does not depend on the message buffer.
Result<Bytes> read_bytes(sshkey::wire::Reader& r) {
  const auto field = r.string();
  if (!field) return fail(Error::malformed("truncated vemri string"));
  return Bytes(field->begin(), field->end());
}

Result<std::string> read_string(sshkey::wire::Reader& r) {
  const auto field = r.string();
  if (!field) return fail(Error::malformed("truncated vemri string"));
  // The reader checks the length first, then the content must be UTF-8; both failures are
  // malformed.
  if (!text::is_utf8(*field)) return fail(Error::malformed("vemri string is not utf-8"));
  return std::string(sshkey::wire::as_text(*field));
}

Result<std::uint32_t> read_u32(sshkey::wire::Reader& r) {
  const auto v = r.u32();
  if (!v) return fail(Error::malformed("truncated vemri u32"));
  return *v;
}

Status write_bytes(sshkey::wire::Writer& w, std::span<const std::uint8_t> bytes) {
  if (!w.string(bytes)) return fail(Error::protocol("cannot encode vemri string"));
  return {};
}

Result<Bytes> Request::encode(const Request& request) {
  sshkey::wire::Writer w;
  const auto status = std::visit(
      [&](const auto& value) {
        // The header is written first for every kind; if the body then fails, the partly written
        // writer is dropped with the error.
        w.u8(std::decay_t<decltype(value)>::kType).u64(request.request_id.value);
        return BodyWriter{w}(value);
      },
      request.value);
  if (!status) return fail(status.error());
  return w.take();
}

Result<Response> Response::decode(std::span<const std::uint8_t> message) {
  // Checked first because both message[0] and subspan(1) need at least one octet.
  if (message.empty()) return fail(Error::malformed("empty vemri response"));
  sshkey::wire::Reader r(message.subspan(1));
  // The id is read before the type is looked at.
  const auto request_id = read_u64(r);
  if (!request_id) return fail(request_id.error());
  // The type octet is only judged here, after the id, so a truncated id is reported even when the
  // type is also unknown.
  auto value = read_body(message[0], r);
  if (!value) return fail(value.error());
  return Response{vemri_core::RequestId{*request_id}, std::move(*value)};
}

}  // namespace vemri_protocol::vemri
