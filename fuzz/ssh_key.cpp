// SSH public key and signature blobs and both signature checks built on them: the host-key
// check of a session binding and the check of a signature the phone returned. A check passes
// only for a pair the codec itself verifies, and refuses in a fixed order: a SHA-1 request
// first, then the key blob, then the signature blob.
#include <algorithm>
#include <cstdint>

#include "check.hpp"
#include "input.hpp"
#include "sshkey/key.hpp"
#include "sshkey/verify.hpp"
#include "sshkey/wire.hpp"
#include "vemri_crypto/verify.hpp"

namespace {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::SignatureAlgorithm;

bool starts_with(const Bytes& whole, const Bytes& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Decoded blobs written again: an Ed25519 key and any signature are the front of their blob.
void check_codec(const Bytes& key_blob, const Bytes& signature_blob,
                 const std::optional<sshkey::PublicKey>& key,
                 const std::optional<sshkey::Signature>& signature) {
  if (key) {
    if (const auto* ed = std::get_if<sshkey::Ed25519Key>(&key->material)) {
      sshkey::wire::Writer w;
      FUZZ_CHECK(w.string(key->algorithm) && w.string(ed->point));
      FUZZ_CHECK(key->algorithm == "ssh-ed25519" && starts_with(key_blob, w.bytes()));
    }
    if (const auto* rsa = std::get_if<sshkey::RsaKey>(&key->material)) {
      FUZZ_CHECK(key->algorithm == "ssh-rsa");
      FUZZ_CHECK(rsa->e.empty() || rsa->e.front() != 0);
      FUZZ_CHECK(rsa->n.empty() || rsa->n.front() != 0);
    }
  }
  if (signature) {
    FUZZ_CHECK(signature->algorithm != "ssh-rsa");
    sshkey::wire::Writer w;
    FUZZ_CHECK(w.string(signature->algorithm) && w.string(signature->bytes));
    FUZZ_CHECK(starts_with(signature_blob, w.bytes()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const Bytes key_blob = in.chunk();
  const Bytes signature_blob = in.chunk();
  const auto requested = static_cast<SignatureAlgorithm>(in.byte() % 4);
  const Bytes message = in.rest();

  const auto key = sshkey::decode_public_key(key_blob);
  const auto signature = sshkey::decode_signature(signature_blob);
  check_codec(key_blob, signature_blob, key, signature);
  const bool verifies = key && signature && sshkey::verify(*key, *signature, message);

  const auto host = vemri_crypto::verify::SshKeyVerifier{}.verify_host_key_signature(
      key_blob, message, signature_blob);
  FUZZ_CHECK(host.has_value() == verifies);
  if (!key) FUZZ_CHECK(!host && host.error().reason() == "unparseable public key blob");

  const auto agent =
      vemri_crypto::verify::verify_agent_signature(key_blob, requested, message, signature_blob);
  if (requested == SignatureAlgorithm::SshRsa) {
    FUZZ_CHECK(!agent && agent.error().is(Error::Kind::Policy));
    return 0;
  }
  if (!key) {
    FUZZ_CHECK(!agent && agent.error().reason() == "unparseable public key blob");
  } else if (!signature) {
    FUZZ_CHECK(!agent && agent.error().reason() == "unparseable signature blob");
  }
  if (agent) {
    FUZZ_CHECK(verifies);
    const auto kind = signature->kind;
    FUZZ_CHECK(
        (requested == SignatureAlgorithm::SshEd25519 && kind == sshkey::SignatureKind::Ed25519) ||
        (requested == SignatureAlgorithm::RsaSha2_256 &&
         kind == sshkey::SignatureKind::RsaSha256) ||
        (requested == SignatureAlgorithm::RsaSha2_512 && kind == sshkey::SignatureKind::RsaSha512));
  }
  return 0;
}
