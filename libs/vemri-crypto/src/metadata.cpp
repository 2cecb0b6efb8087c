/*
 * Parses and authenticates a signed metadata bundle from the phone. The bundle is a body followed
 * by a fixed-size signature; the body starts with the signing key, which must equal the pinned
 * key, and the signature covers kContextLabel followed by the body. Only after the signature
 * checks out are the generation, timestamp and records read, each record through read_record on
 * the same wire reader. Any truncated, non-UTF-8 or unknown value fails the whole bundle.
 */
#include "vemri_crypto/metadata.hpp"

#include <algorithm>

#include "sshkey/ed25519.hpp"
#include "sshkey/key.hpp"
#include "text/text.hpp"

namespace vemri_crypto::metadata {
namespace {

using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyState;
using vemri_core::Result;

constexpr vemri_core::Reason kTruncated = "truncated";
constexpr std::uint32_t kAlgorithmRsa = 1;
constexpr std::uint32_t kAlgorithmEd25519 = 2;
// On the wire 1 is Active and 0 Deleted, the reverse of KeyState's numbering.
constexpr std::uint8_t kStateDeleted = 0;
constexpr std::uint8_t kStateActive = 1;

// Reads one record in wire order: public key bytes, a UTF-8 name, algorithm and bit count as
// 32-bit numbers, then a one-octet state. The bit count is kept only for RSA; for Ed25519 it is
// read and dropped.
Result<MetadataRecord> read_record(sshkey::wire::Reader& r) {
  MetadataRecord record;
  auto public_key = read_bytes(r);
  if (!public_key) return fail(public_key.error());
  record.public_key = std::move(*public_key);
  auto name = read_string(r);
  if (!name) return fail(name.error());
  record.name = std::move(*name);

  // Both are read before the algorithm is judged.
  const auto algorithm = r.u32();
  const auto bits = r.u32();
  if (!algorithm || !bits) return fail(Error::malformed(kTruncated));
  if (*algorithm == kAlgorithmRsa) {
    record.algorithm = KeyAlgorithm::rsa(*bits);
  } else if (*algorithm == kAlgorithmEd25519) {
    record.algorithm = KeyAlgorithm::ed25519();
  } else {
    return fail(Error::malformed("unknown algorithm"));
  }

  const auto state = r.u8();
  // A record cut off before its state octet fails the whole bundle rather than defaulting to
  // either state.
  if (!state) return fail(Error::malformed("truncated record state"));
  if (*state == kStateActive) {
    record.state = KeyState::Active;
  } else if (*state == kStateDeleted) {
    record.state = KeyState::Deleted;
  } else {
    return fail(Error::malformed("unknown key state"));
  }
  return record;
}

}  // namespace

// Copies a single string field of the reader out. A field that runs past the data is reported as
// truncated.
Result<vemri_core::Bytes> read_bytes(sshkey::wire::Reader& reader) {
  const auto field = reader.string();
  if (!field) return fail(Error::malformed("truncated metadata field"));
  return vemri_core::Bytes(field->begin(), field->end());
}

Result<std::string> read_string(sshkey::wire::Reader& reader) {
  auto bytes = read_bytes(reader);
  if (!bytes) return fail(bytes.error());
  if (!text::is_utf8(*bytes)) return fail(Error::malformed("metadata is not utf-8"));
  return std::string(bytes->begin(), bytes->end());
}

Result<MetadataBundle> MetadataBundle::verify(std::span<const std::uint8_t> bundle,
                                              std::span<const std::uint8_t> pinned_key) {
  if (bundle.size() < kSignatureSize) {
    return fail(Error::malformed("metadata is too short to be signed"));
  }
  // The signature is always the last kSignatureSize octets, and everything before it is the signed
  // body that the reader walks.
  const auto body = bundle.first(bundle.size() - kSignatureSize);
  const auto signature = bundle.last(kSignatureSize);
  sshkey::wire::Reader r(body);

  MetadataBundle out;
  auto signing_key = read_bytes(r);
  if (!signing_key) return fail(signing_key.error());
  // The pin is compared before the length and point checks, so a key from another phone is
  // reported as a different signer whatever its shape.
  if (!std::ranges::equal(*signing_key, pinned_key)) {
    return fail(Error::verification("metadata was signed by a different phone"));
  }
  if (signing_key->size() != sshkey::kEd25519KeySize) {
    return fail(Error::malformed("bad signing key length"));
  }
  if (!sshkey::ed25519::is_valid_public_key(*signing_key)) {
    return fail(Error::malformed("bad signing key"));
  }
  // The signed message is kContextLabel followed by the body, not the body alone, so a signature
  // over the bare body bytes does not verify here.
  vemri_core::Bytes message(kContextLabel.begin(), kContextLabel.end());
  message.insert(message.end(), body.begin(), body.end());
  if (!sshkey::ed25519::verify(*signing_key, message, signature)) {
    return fail(Error::verification("metadata signature is invalid"));
  }
  out.signing_key = std::move(*signing_key);

  // These are read from the body after verification, so every field kept in the bundle comes from
  // signed bytes.
  const auto generation = r.u64();
  const auto timestamp = r.u64();
  const auto count = r.u32();
  if (!generation || !timestamp || !count) return fail(Error::malformed(kTruncated));
  out.generation = *generation;
  out.timestamp = *timestamp;
  // Every record takes at least one octet, so a count beyond the unread octets is a lie; the
  // check comes before any space is reserved for it.
  if (*count > r.remaining()) return fail(Error::malformed("record count exceeds the data"));
  out.records.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto record = read_record(r);
    if (!record) return fail(record.error());
    out.records.push_back(std::move(*record));
  }
  return out;
}

}  // namespace vemri_crypto::metadata
