/*
 * Checks SSH signatures in two settings: a server host key's signature over a session identifier,
 * and a signature the phone returned for the agent. Both decode the key and signature blobs first
 * and report unparseable ones as malformed. The host-key path then requires key and signature to
 * be of the same family, and the agent path requires the signature's exact algorithm to be the one
 * requested. sshkey::verify makes the final decision in both.
 */
#include "vemri_crypto/verify.hpp"

#include <optional>

#include "sshkey/key.hpp"
#include "sshkey/verify.hpp"

namespace vemri_crypto::verify {
namespace {

using vemri_core::Error;
using vemri_core::fail;
using vemri_core::SignatureAlgorithm;

constexpr vemri_core::Reason kUnparseableKey = "unparseable public key blob";
constexpr vemri_core::Reason kUnparseableSignature = "unparseable signature blob";

enum class Family { Ed25519, Rsa };

// Keys of any other kind have no family, which the host-key check treats as a mismatch.
std::optional<Family> family_of(const sshkey::PublicKey& key) {
  if (std::holds_alternative<sshkey::Ed25519Key>(key.material)) return Family::Ed25519;
  if (std::holds_alternative<sshkey::RsaKey>(key.material)) return Family::Rsa;
  return std::nullopt;
}

std::optional<Family> family_of(const sshkey::Signature& sig) {
  switch (sig.kind) {
    case sshkey::SignatureKind::Ed25519: return Family::Ed25519;
    case sshkey::SignatureKind::RsaSha256:
    case sshkey::SignatureKind::RsaSha512: return Family::Rsa;
    case sshkey::SignatureKind::Other: return std::nullopt;
  }
  // Reached only for a kind outside the listed enumerators.
  return std::nullopt;
}

std::optional<SignatureAlgorithm> algorithm_of(const sshkey::Signature& sig) {
  switch (sig.kind) {
    case sshkey::SignatureKind::Ed25519: return SignatureAlgorithm::SshEd25519;
    case sshkey::SignatureKind::RsaSha256: return SignatureAlgorithm::RsaSha2_256;
    case sshkey::SignatureKind::RsaSha512: return SignatureAlgorithm::RsaSha2_512;
    case sshkey::SignatureKind::Other: return std::nullopt;
  }
  // Reached only for a kind outside the listed enumerators.
  return std::nullopt;
}

}  // namespace

vemri_core::Status SshKeyVerifier::verify_host_key_signature(
    std::span<const std::uint8_t> host_key, std::span<const std::uint8_t> session_id,
    std::span<const std::uint8_t> signature) const {
  const auto key = sshkey::decode_public_key(host_key);
  if (!key) return fail(Error::malformed(kUnparseableKey));
  const auto sig = sshkey::decode_signature(signature);
  if (!sig) return fail(Error::malformed(kUnparseableSignature));
  const auto key_family = family_of(*key);
  // The check is on family, not exact algorithm. An RSA host key passes with either an RsaSha256
  // or an RsaSha512 signature, while an Ed25519 key with an RSA signature is refused before any
  // cryptography runs.
  if (!key_family || key_family != family_of(*sig)) {
    return fail(
        Error::verification("session binding: signature algorithm does not match host key"));
  }
  if (!sshkey::verify(*key, *sig, session_id)) {
    return fail(Error::verification("session binding: host key signature is invalid"));
  }
  return {};
}

vemri_core::Status verify_agent_signature(std::span<const std::uint8_t> key_blob,
                                          SignatureAlgorithm requested,
                                          std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> signature) {
  // The requested algorithm is checked before any blob is decoded, so even a malformed reply to
  // such a request gets the policy error.
  if (requested == SignatureAlgorithm::SshRsa) {
    return fail(
        Error::policy("RSA/SHA-1 signatures are refused; the client requested no SHA-2 upgrade"));
  }
  const auto key = sshkey::decode_public_key(key_blob);
  if (!key) return fail(Error::malformed(kUnparseableKey));
  const auto sig = sshkey::decode_signature(signature);
  if (!sig) return fail(Error::malformed(kUnparseableSignature));
  const auto algorithm = algorithm_of(*sig);
  if (!algorithm) return fail(Error::verification("unsupported signature algorithm"));
  // The exact algorithm must match. A request for RsaSha2_512 answered with an RsaSha2_256
  // signature is refused even if that signature would verify.
  if (*algorithm != requested) {
    return fail(
        Error::verification("returned signature algorithm differs from the algorithm requested"));
  }
  if (!sshkey::verify(*key, *sig, data)) {
    return fail(Error::verification("returned signature does not verify against the key"));
  }
  return {};
}

}  // namespace vemri_crypto::verify
