/*
 * Test helpers that play the phone's part in signed metadata. One helper makes random SSH Ed25519
 * key blobs. The other is a signer that holds a freshly generated Ed25519 key: it writes a bundle
 * body, signs the context label followed by that body, and appends the signature. Tests hand
 * public_key() to the cache as the trusted signing key and feed it what sign() returns. The cache
 * accepts these bundles only if it reads the body in exactly the layout written here.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sshkey/wire.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/metadata.hpp"

// The phone's side of the signed metadata bundle, for tests that seed or feed the cache.
namespace vemrid::testing {

using vemri_core::Bytes;
using vemri_crypto::metadata::MetadataRecord;

// A well-formed SSH Ed25519 public key blob of a random key.
inline Bytes ed25519_key_blob() {
  // Any 32 random bytes make a blob of the right shape; no private key is kept for it.
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  sshkey::wire::Writer blob;
  // The Writer's string calls report false when a length does not fit its prefix.
  if (!blob.string(std::string_view("ssh-ed25519")) || !blob.string(key)) {
    throw std::runtime_error("blob too long");
  }
  return blob.take();
}

// An Ed25519 metadata signing key that signs bundles as the phone does.
class BundleSigner {
 public:
  BundleSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // Each OpenSSL call reports success as 1, so any other value, or a null context, throws.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    key_.reset(raw);
    // An Ed25519 public key is 32 bytes, so the buffer is sized for it before the raw key is
    // copied out.
    std::size_t size = 32;
    public_key_.resize(size);
    EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size);
  }

  const Bytes& public_key() const { return public_key_; }

  // Body layout: the signer's public key, then generation and timestamp as u64, then the record
  // count as u32. Each record follows as key, name, an algorithm code (1 for RSA, 2 otherwise),
  // the bit count (256 when not RSA), and a state byte (1 for Active, 0 otherwise).
  Bytes sign(std::uint64_t generation, std::uint64_t timestamp,
             const std::vector<MetadataRecord>& records) const {
    sshkey::wire::Writer body;
    // fits collects the result of every string write, so the one check after the loop covers all
    // variable-length fields.
    bool fits = body.string(public_key_);
    body.u64(generation).u64(timestamp).u32(static_cast<std::uint32_t>(records.size()));
    for (const auto& record : records) {
      fits = fits && body.string(record.public_key) && body.string(record.name);
      const bool rsa = record.algorithm.is_rsa();
      body.u32(rsa ? 1 : 2).u32(rsa ? record.algorithm.bits : 256);
      body.u8(record.state == vemri_core::KeyState::Active ? 1 : 0);
    }
    if (!fits) throw std::runtime_error("bundle field too long");
    // The signed message is the context label followed by the body. The label is not written to
    // the output, so a verifier has to prepend it itself.
    Bytes message(vemri_crypto::metadata::kContextLabel.begin(),
                  vemri_crypto::metadata::kContextLabel.end());
    message.insert(message.end(), body.bytes().begin(), body.bytes().end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(vemri_crypto::metadata::kSignatureSize);
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    // The signature is appended raw, with no length prefix, so a reader finds it by its fixed size
    // kSignatureSize at the end.
    body.raw(signature);
    return body.take();
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  Bytes public_key_;
};

}  // namespace vemrid::testing
