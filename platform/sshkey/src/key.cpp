#include "sshkey/key.hpp"

#include <algorithm>
#include <string_view>

#include "sshkey/wire.hpp"

namespace sshkey {
namespace {

// An SSH mpint as an unsigned magnitude without leading zero octets; negative values refused.
std::optional<std::vector<std::uint8_t>> read_unsigned_mpint(wire::Reader& r) {
  const auto raw = r.string();
  if (!raw) return std::nullopt;
  if (!raw->empty() && ((*raw)[0] & 0x80) != 0) return std::nullopt;
  const auto first = std::find_if(raw->begin(), raw->end(), [](std::uint8_t b) { return b != 0; });
  return std::vector<std::uint8_t>(first, raw->end());
}

// How many string fields follow the name in the key blobs that are recognised but not verified.
// Reading them makes a cut-short blob unparseable like any other.
std::optional<std::size_t> field_count_of(std::string_view name) {
  if (name == "ssh-dss") return 4;                             // p, q, g, y
  if (name.starts_with("ecdsa-sha2-")) return 2;               // curve, Q
  if (name == "sk-ecdsa-sha2-nistp256@openssh.com") return 3;  // curve, Q, application
  if (name == "sk-ssh-ed25519@openssh.com") return 2;          // key, application
  return std::nullopt;
}

}  // namespace

std::optional<PublicKey> decode_public_key(ByteSpan blob) {
  wire::Reader r(blob);
  const auto name = r.string();
  if (!name) return std::nullopt;
  PublicKey key{std::string(wire::as_text(*name)), OtherKey{}};

  if (key.algorithm == "ssh-ed25519") {
    const auto point = r.string();
    if (!point || point->size() != kEd25519KeySize) return std::nullopt;
    Ed25519Key ed;
    std::copy(point->begin(), point->end(), ed.point.begin());
    key.material = ed;
  } else if (key.algorithm == "ssh-rsa") {
    auto e = read_unsigned_mpint(r);
    if (!e) return std::nullopt;
    auto n = read_unsigned_mpint(r);
    if (!n) return std::nullopt;
    key.material = RsaKey{std::move(*e), std::move(*n)};
  } else if (const auto fields = field_count_of(key.algorithm)) {
    for (std::size_t i = 0; i < *fields; ++i) {
      if (!r.string()) return std::nullopt;
    }
  }
  return key;
}

std::optional<Signature> decode_signature(ByteSpan blob) {
  wire::Reader r(blob);
  const auto name = r.string();
  const auto bytes = r.string();
  if (!name || !bytes) return std::nullopt;
  const std::string_view algorithm = wire::as_text(*name);

  Signature sig{std::string(algorithm), SignatureKind::Other, {bytes->begin(), bytes->end()}};
  if (algorithm == "ssh-rsa") return std::nullopt;
  if (algorithm == "ssh-ed25519") {
    if (sig.bytes.size() != kEd25519SignatureSize) return std::nullopt;
    sig.kind = SignatureKind::Ed25519;
  } else if (algorithm == "rsa-sha2-256") {
    sig.kind = SignatureKind::RsaSha256;
  } else if (algorithm == "rsa-sha2-512") {
    sig.kind = SignatureKind::RsaSha512;
  }
  return sig;
}

}  // namespace sshkey
