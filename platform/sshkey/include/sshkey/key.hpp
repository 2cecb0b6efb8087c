#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// SSH public key and signature blobs (RFC 4253 section 6.6, RFC 8332, RFC 8709).
namespace sshkey {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519Key {
  std::array<std::uint8_t, kEd25519KeySize> point{};
};

// Magnitudes of the exponent and the modulus, big-endian without leading zero octets.
struct RsaKey {
  std::vector<std::uint8_t> e;
  std::vector<std::uint8_t> n;
};

// A key of an algorithm this codec does not verify (ECDSA, DSA, security keys, unknown names):
// only its algorithm name is known.
struct OtherKey {};

struct PublicKey {
  std::string algorithm;  // the blob's algorithm name, e.g. "ssh-ed25519"
  std::variant<Ed25519Key, RsaKey, OtherKey> material;
};

// Reads one public key blob from the front of the bytes; bytes after it are ignored.
// nullopt when the blob is malformed: a short field, an Ed25519 key not of 32 octets, a
// negative RSA integer, or a known algorithm whose fields are missing.
std::optional<PublicKey> decode_public_key(ByteSpan blob);

enum class SignatureKind { Ed25519, RsaSha256, RsaSha512, Other };

struct Signature {
  std::string algorithm;  // the blob's algorithm name, e.g. "rsa-sha2-256"
  SignatureKind kind = SignatureKind::Other;
  std::vector<std::uint8_t> bytes;
};

// Reads one signature blob (algorithm name, signature string) from the front of the bytes;
// bytes after it are ignored. Refuses (nullopt) "ssh-rsa" signatures, since RSA with SHA-1 is
// never accepted, and "ssh-ed25519" signatures that are not exactly 64 octets.
std::optional<Signature> decode_signature(ByteSpan blob);

}  // namespace sshkey
