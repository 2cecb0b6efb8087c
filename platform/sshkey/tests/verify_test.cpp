#include "sshkey/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey generate(const char* type, std::size_t rsa_bits = 0) {
  EVP_PKEY* key = rsa_bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, rsa_bits)
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return Pkey(key, EVP_PKEY_free);
}

Bytes sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()), 1);
  sig.resize(len);
  return sig;
}

Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

sshkey::PublicKey rsa_public(EVP_PKEY* key) {
  return {"ssh-rsa", sshkey::RsaKey{bn_param(key, OSSL_PKEY_PARAM_RSA_E),
                                    bn_param(key, OSSL_PKEY_PARAM_RSA_N)}};
}

sshkey::PublicKey ed25519_public(EVP_PKEY* key) {
  sshkey::Ed25519Key ed;
  std::size_t len = ed.point.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, ed.point.data(), &len), 1);
  return {"ssh-ed25519", ed};
}

const Bytes kMessage = {'s', 'e', 's', 's', 'i', 'o', 'n'};

struct RsaSizeCase {
  std::size_t bits;
  bool verifies;
};

// The lower bound counts octets: 2047 bits fill 256 octets and pass, 2040 bits fill 255.
TEST(VerifyRsa, AcceptsModuliFrom256OctetsTo4096Bits) {
  const RsaSizeCase cases[] = {{2040, false}, {2047, true}, {2048, true}, {4104, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto key = generate("RSA", c.bits);
    ASSERT_TRUE(key);
    const auto pub = rsa_public(key.get());
    const sshkey::Signature sig{"rsa-sha2-256", sshkey::SignatureKind::RsaSha256,
                                sign(key.get(), EVP_sha256(), kMessage)};
    EXPECT_EQ(sshkey::verify(pub, sig, kMessage), c.verifies);
    // Leading zero octets do not count towards the size.
    auto padded = pub;
    auto& n = std::get<sshkey::RsaKey>(padded.material).n;
    n.insert(n.begin(), 2, 0);
    EXPECT_EQ(sshkey::verify(padded, sig, kMessage), c.verifies);
  }
}

TEST(VerifyRsa, ChecksTheNamedHash) {
  const auto key = generate("RSA", 2048);
  const auto pub = rsa_public(key.get());
  const Bytes sha256 = sign(key.get(), EVP_sha256(), kMessage);
  const Bytes sha512 = sign(key.get(), EVP_sha512(), kMessage);
  using K = sshkey::SignatureKind;
  EXPECT_TRUE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sha256}, kMessage));
  EXPECT_TRUE(sshkey::verify(pub, {"rsa-sha2-512", K::RsaSha512, sha512}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-512", K::RsaSha512, sha256}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sha512}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sha256}, Bytes{'x'}));
  EXPECT_FALSE(sshkey::verify(pub, {"ssh-ed25519", K::Ed25519, Bytes(64, 0)}, kMessage));
  Bytes longer = sha256;
  longer.insert(longer.begin(), 0);
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, longer}, kMessage));
}

// Signers that treat the signature as an integer may drop its leading zero octets.
TEST(VerifyRsa, AcceptsASignatureWithoutItsLeadingZeroOctet) {
  const auto key = generate("RSA", 2048);
  const auto pub = rsa_public(key.get());
  bool found = false;
  for (std::uint32_t i = 0; i < 65536 && !found; ++i) {
    Bytes message = kMessage;
    message.push_back(static_cast<std::uint8_t>(i));
    message.push_back(static_cast<std::uint8_t>(i >> 8));
    Bytes sig = sign(key.get(), EVP_sha256(), message);
    if (sig[0] != 0) continue;
    found = true;
    sig.erase(sig.begin());
    EXPECT_TRUE(
        sshkey::verify(pub, {"rsa-sha2-256", sshkey::SignatureKind::RsaSha256, sig}, message));
  }
  EXPECT_TRUE(found);
}

TEST(VerifyEd25519, ChecksKeyFamilyAndBytes) {
  const auto key = generate("ED25519");
  const auto pub = ed25519_public(key.get());
  const Bytes sig = sign(key.get(), nullptr, kMessage);
  using K = sshkey::SignatureKind;
  EXPECT_TRUE(sshkey::verify(pub, {"ssh-ed25519", K::Ed25519, sig}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"ssh-ed25519", K::Ed25519, sig}, Bytes{'x'}));
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sig}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"x-other", K::Other, sig}, kMessage));
  EXPECT_FALSE(sshkey::verify({"ecdsa-sha2-nistp256", sshkey::OtherKey{}},
                              {"ssh-ed25519", K::Ed25519, sig}, kMessage));
}

}  // namespace
