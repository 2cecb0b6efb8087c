/*
 * Tests sshkey::verify with keys and signatures made through OpenSSL, turned into PublicKey values
 * by copying the RSA parameters or the raw Ed25519 point. The RSA tests fix the accepted modulus
 * sizes and require the hash named by the signature kind. They also accept exponent 3 and a
 * signature without its leading zero, and refuse exponents 1, 2 and 4, under which signatures are
 * forged without any private key. The last test requires key family and signature kind to agree.
 */
#include "sshkey/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string_view>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// RSA keys take their size as the extra argument of EVP_PKEY_Q_keygen, and other types take none.
// A failed generation yields an empty Pkey, which callers assert on.
Pkey generate(const char* type, std::size_t rsa_bits = 0) {
  EVP_PKEY* key = rsa_bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, rsa_bits)
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return Pkey(key, EVP_PKEY_free);
}

Bytes sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first EVP_DigestSign call, with a null buffer, only reports the maximum length. The second
  // writes the signature, and resize keeps the length actually written.
  std::size_t len = 0;
  // md is null for Ed25519, which hashes the message itself.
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
  // BN_num_bytes gives the minimal big-endian length, so the copy has no leading zero octets.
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
  // len starts at the point's capacity, which is the buffer size OpenSSL may write the raw key
  // into.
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
  // 4104 bits lie above the 4096-bit bound in the test's name; the other three sizes sit on either
  // side of the 256-octet floor.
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
    // Two zero octets in front of n change its length but not its value, so the result must stay
    // the same.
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
  // A valid signature under the other hash name fails both ways, as do a changed message and a
  // kind of another key family.
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-512", K::RsaSha512, sha256}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sha512}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sha256}, Bytes{'x'}));
  EXPECT_FALSE(sshkey::verify(pub, {"ssh-ed25519", K::Ed25519, Bytes(64, 0)}, kMessage));
  Bytes longer = sha256;
  // A zero octet in front makes the signature 257 octets, longer than the 256-octet modulus, and
  // it must be refused although its value is unchanged.
  longer.insert(longer.begin(), 0);
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, longer}, kMessage));
}

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bignum bignum(const Bytes& big_endian) {
  // BN_bin2bn reads big-endian octets; a null result leaves the Bignum empty.
  return Bignum(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr),
                BN_free);
}

Bytes octets(const BIGNUM* n, std::size_t size) {
  Bytes out(size);
  // BN_bn2binpad left-pads with zeros to exactly size octets, as the fixed-width comparisons below
  // need.
  BN_bn2binpad(n, out.data(), static_cast<int>(size));
  return out;
}

// The 256-octet PKCS#1 v1.5 block of the message's SHA-256 digest (RFC 8017 section 9.2): a
// signature is any s whose e-th power modulo n is this block.
Bytes sha256_block(const Bytes& message) {
  static constexpr std::uint8_t kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes block{0x00, 0x01};
  // Worked size: resizing to 256 - 19 - 32 - 1 = 204 adds 202 octets of 0xFF after the two leading
  // octets. The zero separator, the 19-octet prefix and the 32-octet digest then bring the block
  // to 256.
  block.resize(256 - sizeof kDigestInfo - 32 - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), std::begin(kDigestInfo), std::end(kDigestInfo));
  Bytes digest(32);
  EXPECT_EQ(
      EVP_Digest(message.data(), message.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
  block.insert(block.end(), digest.begin(), digest.end());
  return block;
}

// Without any private key: under e = 1 the block itself is the signature; under e = 2^k and
// a prime modulus, its k-fold square root. The modulus is the 2048-bit prime of RFC 3526.
TEST(VerifyRsa, RefusesExponentsUnderWhichSignaturesCanBeForged) {
  Bignum p(BN_get_rfc3526_prime_2048(nullptr), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  ASSERT_TRUE(p && ctx);
  const Bytes modulus = octets(p.get(), 256);
  // Each exponent 2^k comes with k, the number of square roots to take: e = 1 needs none, 2 needs
  // one and 4 needs two.
  for (const auto& [exponent, square_roots] : {std::pair{1u, 0}, {2u, 1}, {4u, 2}}) {
    SCOPED_TRACE(exponent);
    // A square root exists for about every second block; the message picks one that has.
    Bytes message;
    Bignum s(nullptr, BN_free);
    // Tries message suffixes until every square root exists. BN_mod_sqrt returns null for a value
    // with no root, which empties s and moves on to the next message.
    for (std::uint8_t i = 0; !s && i < 64; ++i) {
      message = {'f', 'o', 'r', 'g', 'e', i};
      s = bignum(sha256_block(message));
      for (int r = 0; s && r < square_roots; ++r) {
        s.reset(BN_mod_sqrt(nullptr, s.get(), p.get(), ctx.get()));
      }
    }
    // If all 64 messages fail, s stays empty and the test stops here.
    ASSERT_TRUE(s);
    const Bytes e{static_cast<std::uint8_t>(exponent)};
    Bignum power(BN_new(), BN_free);
    // Raises s to e modulo p to confirm the forgery holds before asking verify.
    ASSERT_EQ(BN_mod_exp(power.get(), s.get(), bignum(e).get(), p.get(), ctx.get()), 1);
    // If s^e does not give the block, the refusal tested below would prove nothing.
    ASSERT_EQ(octets(power.get(), 256), sha256_block(message)) << "not a forgery";

    // The prime itself serves as the 256-octet modulus, and verify must refuse the padded s for
    // this message.
    const sshkey::PublicKey key{"ssh-rsa", sshkey::RsaKey{e, modulus}};
    EXPECT_FALSE(sshkey::verify(
        key, {"rsa-sha2-256", sshkey::SignatureKind::RsaSha256, octets(s.get(), 256)}, message));
  }
}

TEST(VerifyRsa, AcceptsTheSmallestOddExponent) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  Bignum three(BN_new(), BN_free);
  EVP_PKEY* raw = nullptr;
  // Sets up key generation with public exponent 3 explicitly; every step must succeed before the
  // key is used.
  ASSERT_TRUE(ctx && three && BN_set_word(three.get(), 3) && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), three.get()) == 1 &&
              EVP_PKEY_keygen(ctx.get(), &raw) == 1);
  const Pkey key(raw, EVP_PKEY_free);
  const auto pub = rsa_public(key.get());
  // The exponent comes back as the single octet 3.
  EXPECT_EQ(std::get<sshkey::RsaKey>(pub.material).e, Bytes{3});
  EXPECT_TRUE(sshkey::verify(
      pub,
      {"rsa-sha2-256", sshkey::SignatureKind::RsaSha256, sign(key.get(), EVP_sha256(), kMessage)},
      kMessage));
}

// Signers that treat the signature as an integer may drop its leading zero octets.
TEST(VerifyRsa, AcceptsASignatureWithoutItsLeadingZeroOctet) {
  const auto key = generate("RSA", 2048);
  const auto pub = rsa_public(key.get());
  bool found = false;
  // Signs up to 65536 messages, each kMessage with the two octets of i appended low first, until a
  // signature starts with a zero octet.
  for (std::uint32_t i = 0; i < 65536 && !found; ++i) {
    Bytes message = kMessage;
    message.push_back(static_cast<std::uint8_t>(i));
    message.push_back(static_cast<std::uint8_t>(i >> 8));
    Bytes sig = sign(key.get(), EVP_sha256(), message);
    // A signature whose first octet is nonzero cannot be shortened, so it is skipped.
    if (sig[0] != 0) continue;
    found = true;
    // The shortened 255-octet signature must still verify.
    sig.erase(sig.begin());
    EXPECT_TRUE(
        sshkey::verify(pub, {"rsa-sha2-256", sshkey::SignatureKind::RsaSha256, sig}, message));
  }
  // Fails if no signature began with zero, since the check above would then never have run.
  EXPECT_TRUE(found);
}

TEST(VerifyEd25519, ChecksKeyFamilyAndBytes) {
  const auto key = generate("ED25519");
  const auto pub = ed25519_public(key.get());
  // Ed25519 signs with no digest, hence the null md.
  const Bytes sig = sign(key.get(), nullptr, kMessage);
  using K = sshkey::SignatureKind;
  EXPECT_TRUE(sshkey::verify(pub, {"ssh-ed25519", K::Ed25519, sig}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"ssh-ed25519", K::Ed25519, sig}, Bytes{'x'}));
  // The same valid bytes under an RSA or Other kind, or with an Other key, are refused: both the
  // key material and the signature kind must be Ed25519.
  EXPECT_FALSE(sshkey::verify(pub, {"rsa-sha2-256", K::RsaSha256, sig}, kMessage));
  EXPECT_FALSE(sshkey::verify(pub, {"x-other", K::Other, sig}, kMessage));
  EXPECT_FALSE(sshkey::verify({"ecdsa-sha2-nistp256", sshkey::OtherKey{}},
                              {"ssh-ed25519", K::Ed25519, sig}, kMessage));
}

}  // namespace
