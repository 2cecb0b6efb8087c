/*
 * Tests ed25519::verify and is_valid_public_key against RFC 8032 vectors, hand-built point
 * encodings and the points of small order. The small-order test first confirms through OpenSSL
 * alone that an all-zero forged signature is accepted under each key, and then demands that verify
 * refuses it.
 */
#include "sshkey/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>
#include <vector>

#include "sshkey/testing/bytes.hpp"

namespace {

using sshkey::testing::Bytes;
using sshkey::testing::hex;

// RFC 8032 section 7.1, test 1 (empty message) and test 2.
const Bytes kKey1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes kSig1 = hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b");
const Bytes kKey2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const Bytes kMsg2 = {0x72};
const Bytes kSig2 = hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
    "8c387b2eaeb4302aeeb00d291612bb0c00");

// Builds a 32-octet encoding in the little-endian form of RFC 8032: y sits in the lowest octet
// and, when sign is set, the top bit selects the sign of x.
Bytes y_key(std::uint8_t y, bool sign) {
  Bytes k(32, 0);
  k[0] = y;
  if (sign) k[31] = 0x80;
  return k;
}

TEST(Ed25519, VerifiesTheRfcVectors) {
  EXPECT_TRUE(sshkey::ed25519::verify(kKey1, {}, kSig1));
  EXPECT_TRUE(sshkey::ed25519::verify(kKey2, kMsg2, kSig2));
  // A different message, and a signature checked under the other vector's key, must both fail.
  EXPECT_FALSE(sshkey::ed25519::verify(kKey2, Bytes{0x73}, kSig2));
  EXPECT_FALSE(sshkey::ed25519::verify(kKey1, kMsg2, kSig2));
  Bytes tampered = kSig2;
  // Octet 40 lies in the S half of the 64-octet R || S signature.
  tampered[40] ^= 1;
  EXPECT_FALSE(sshkey::ed25519::verify(kKey2, kMsg2, tampered));
  // A signature or a key one octet short must be refused as well.
  EXPECT_FALSE(sshkey::ed25519::verify(kKey2, kMsg2, Bytes(kSig2.begin(), kSig2.end() - 1)));
  EXPECT_FALSE(sshkey::ed25519::verify(Bytes(kKey2.begin(), kKey2.end() - 1), kMsg2, kSig2));
}

struct KeyCase {
  const char* what;
  Bytes key;
  bool valid;
};

TEST(Ed25519, PublicKeyIsValidOnlyWhenThePointDecompresses) {
  // All octets are 0xFF except the lowest, 0xED, and the top one, 0x7F with its sign bit clear,
  // giving the non-canonical value the case names.
  Bytes y_is_p(32, 0xFF);
  y_is_p[0] = 0xED;
  y_is_p[31] = 0x7F;
  const KeyCase cases[] = {
      {"rfc key 1", kKey1, true},
      {"rfc key 2", kKey2, true},
      {"y = 3", y_key(3, false), true},
      {"y = 3, other sign", y_key(3, true), true},
      {"y = 2 has no x", y_key(2, false), false},
      {"y = 7 has no x", y_key(7, true), false},
      {"y = 1 is the identity", y_key(1, false), false},
      {"x = 0 with sign bit", y_key(1, true), false},
      {"y = p is not canonical", y_is_p, false},
      {"31 octets", Bytes(kKey1.begin(), kKey1.end() - 1), false},
      {"33 octets",
       [] {
         Bytes k = kKey1;
         k.push_back(0);
         return k;
       }(),
       false},
  };
  for (const auto& c : cases) {
    // The case label is streamed so that a failure names the key.
    EXPECT_EQ(sshkey::ed25519::is_valid_public_key(c.key), c.valid) << c.what;
  }
}

// The eight points of order 1, 2, 4 and 8. Under such a key the signature R = identity, S = 0
// holds for any message whose hash is a multiple of the point's order, so one in eight
// messages at worst.
const Bytes kSmallOrderKeys[] = {
    hex("0100000000000000000000000000000000000000000000000000000000000000"),  // identity
    hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
    hex("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
    hex("0000000000000000000000000000000000000000000000000000000000000080"),  // order 4
    hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
    hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),  // order 8
    hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),  // order 8
    hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),  // order 8
};

// What OpenSSL alone says of the signature, without our checks of the key.
bool openssl_verifies(const Bytes& key, const Bytes& message, const Bytes& signature) {
  // A null pkey or ctx makes the check false rather than crash. Ed25519 takes no digest, hence the
  // null md passed to EVP_DigestVerifyInit.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

TEST(Ed25519, RefusesKeysOfSmallOrderAndTheSignaturesForgedUnderThem) {
  Bytes forged(64, 0);
  forged[0] = 1;  // R = identity, S = 0
  for (const auto& key : kSmallOrderKeys) {
    // Records the key's index in the table for any failure below.
    SCOPED_TRACE(&key - kSmallOrderKeys);
    EXPECT_FALSE(sshkey::ed25519::is_valid_public_key(key));
    bool forgeable = false;
    // Stops at the first of up to 64 messages under which OpenSSL accepts the forgery; only such
    // messages test anything.
    for (std::uint8_t i = 0; i < 64 && !forgeable; ++i) {
      const Bytes message{'m', i};
      if (!openssl_verifies(key, message, forged)) continue;
      forgeable = true;
      // verify must refuse exactly the forgery that the library alone lets through.
      EXPECT_FALSE(sshkey::ed25519::verify(key, message, forged));
    }
    // Fails when none of the messages made the forgery hold, since the refusal above would then be
    // untested.
    EXPECT_TRUE(forgeable) << "the forgery does not hold under this key";
  }
}

}  // namespace
