#include "sshkey/verify.hpp"

#include <openssl/core_names.h>

#include <algorithm>

#include "openssl.hpp"
#include "sshkey/ed25519.hpp"

namespace sshkey {
namespace {

openssl::Pkey rsa_public_key(const RsaKey& key) {
  openssl::Bignum n(BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr));
  openssl::Bignum e(BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr));
  openssl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  openssl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return openssl::Pkey(raw);
}

bool verify_rsa(const RsaKey& key, const EVP_MD* md, ByteSpan signature, ByteSpan message) {
  const auto significant = [](const std::vector<std::uint8_t>& v) {
    return static_cast<std::size_t>(
        v.end() - std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; }));
  };
  const std::size_t modulus_len = significant(key.n);
  if (modulus_len < kRsaMinModulusBits / 8 || modulus_len > kRsaMaxModulusBits / 8) return false;
  // The exponent of a real key is below its modulus. OpenSSL bounds it only for large moduli,
  // and a forged key with a megabyte exponent would make a single check run for seconds.
  const std::size_t exponent_len = significant(key.e);
  if (exponent_len == 0 || exponent_len > modulus_len) return false;
  // Under an even exponent or e = 1 signatures can be made without the private key (with e = 1
  // the padded digest itself verifies), and OpenSSL does not refuse such keys.
  const std::uint8_t lowest = key.e.back();
  if ((lowest & 1) == 0 || (exponent_len == 1 && lowest < 3)) return false;
  if (signature.size() > modulus_len) return false;
  // A signature is an integer below the modulus; some signers drop its leading zero octets,
  // while OpenSSL wants exactly the modulus length, so it is widened back.
  std::vector<std::uint8_t> sig(modulus_len - signature.size(), 0);
  sig.insert(sig.end(), signature.begin(), signature.end());
  const auto pkey = rsa_public_key(key);
  return pkey && openssl::digest_verify(pkey.get(), md, message.data(), message.size(), sig.data(),
                                        sig.size());
}

}  // namespace

bool verify(const PublicKey& key, const Signature& signature, ByteSpan message) {
  if (const auto* ed = std::get_if<Ed25519Key>(&key.material)) {
    return signature.kind == SignatureKind::Ed25519 &&
           ed25519::verify(ed->point, message, signature.bytes);
  }
  if (const auto* rsa = std::get_if<RsaKey>(&key.material)) {
    switch (signature.kind) {
      case SignatureKind::RsaSha256:
        return verify_rsa(*rsa, EVP_sha256(), signature.bytes, message);
      case SignatureKind::RsaSha512:
        return verify_rsa(*rsa, EVP_sha512(), signature.bytes, message);
      case SignatureKind::Ed25519:
      case SignatureKind::Other: return false;
    }
  }
  return false;
}

}  // namespace sshkey
