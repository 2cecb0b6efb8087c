#include "noise/dh.hpp"

#include <openssl/evp.h>

#include <memory>

namespace noise {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The raw halves of an OpenSSL key; OpenSSL wipes its own copy of the private key when the
// key is freed.
std::expected<KeyPair, Error> raw_pair(const Pkey& key) {
  KeyPair pair;
  std::size_t private_length = pair.private_key.size();
  std::size_t public_length = pair.public_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &private_length) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &public_length) != 1 ||
      private_length != kDhLength || public_length != kDhLength) {
    return std::unexpected(Error::Crypto);
  }
  return pair;
}

Pkey private_pkey(const PrivateKey& key) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

}  // namespace

std::expected<KeyPair, Error> generate_keypair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::unexpected(Error::Crypto);
  }
  return raw_pair(Pkey(raw));
}

std::expected<KeyPair, Error> keypair_from_private(std::span<const std::uint8_t, kDhLength> key) {
  // Keep the bytes exactly as given: OpenSSL clamps the scalar when it uses it, not when it
  // stores it, so a stored key round-trips unchanged.
  KeyPair pair{PrivateKey(key), {}};
  Pkey pkey = private_pkey(pair.private_key);
  if (!pkey) return std::unexpected(Error::InvalidKey);
  std::size_t public_length = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &public_length) != 1 ||
      public_length != kDhLength) {
    return std::unexpected(Error::Crypto);
  }
  return pair;
}

std::expected<Secret<kDhLength>, Error> dh(const PrivateKey& private_key,
                                           const PublicKey& public_key) {
  Pkey local = private_pkey(private_key);
  Pkey remote(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!local || !remote) return std::unexpected(Error::InvalidKey);
  PkeyCtx ctx(EVP_PKEY_CTX_new(local.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::unexpected(Error::Crypto);
  // OpenSSL refuses a peer key whose shared secret is all zeros.
  if (EVP_PKEY_derive_set_peer(ctx.get(), remote.get()) != 1) {
    return std::unexpected(Error::InvalidKey);
  }
  Secret<kDhLength> shared;
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kDhLength) {
    return std::unexpected(Error::InvalidKey);
  }
  return shared;
}

}  // namespace noise
