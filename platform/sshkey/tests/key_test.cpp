/*
 * Tests decode_public_key and decode_signature on blobs built as sequences of SSH strings. Each
 * table case names the material variant or signature kind it should yield, or says that decoding
 * must fail. Separate tests check the kept algorithm name, the field bytes, and that trailing
 * bytes are not taken into the fields.
 */
#include "sshkey/key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sshkey/testing/bytes.hpp"
#include "sshkey/wire.hpp"

namespace {

using sshkey::testing::Bytes;
using sshkey::testing::to_bytes;

// Writes each field as a u32-length-prefixed string, then appends trailing without a prefix, so
// that cases can add bytes after the last field.
Bytes blob(std::initializer_list<Bytes> fields, Bytes trailing = {}) {
  sshkey::wire::Writer w;
  for (const auto& f : fields) EXPECT_TRUE(w.string(f));
  w.raw(trailing);
  return w.take();
}

// The first three values are compared with the index of PublicKey::material, so their order must
// match the order of its alternatives; None marks a blob that must not decode.
enum class Material { Ed25519, Rsa, Other, None };

struct KeyCase {
  const char* what;
  Bytes blob;
  Material expected;
};

TEST(DecodePublicKey, RecognisesAlgorithmsAndRefusesMalformedBlobs) {
  // 32 octets; the 31- and 33-octet cases below must be refused.
  const Bytes point(32, 0x11);
  // Trailing bytes after the last field are accepted, while wrong point lengths, missing fields
  // and cut-short names are not. The rsa modulus 00 C5 01 is positive because of its leading zero,
  // whereas C5 01 has its top bit set and counts as negative. An ecdsa blob without its point is
  // refused, even though ecdsa decodes as Other.
  const KeyCase cases[] = {
      {"ed25519", blob({to_bytes("ssh-ed25519"), point}), Material::Ed25519},
      {"ed25519 with trailing bytes", blob({to_bytes("ssh-ed25519"), point}, {1, 2, 3}),
       Material::Ed25519},
      {"ed25519 of 31 octets", blob({to_bytes("ssh-ed25519"), Bytes(31, 0x11)}), Material::None},
      {"ed25519 of 33 octets", blob({to_bytes("ssh-ed25519"), Bytes(33, 0x11)}), Material::None},
      {"ed25519 without key", blob({to_bytes("ssh-ed25519")}), Material::None},
      {"rsa", blob({to_bytes("ssh-rsa"), {0x01, 0x00, 0x01}, {0x00, 0xC5, 0x01}}), Material::Rsa},
      {"rsa negative modulus", blob({to_bytes("ssh-rsa"), {0x01, 0x00, 0x01}, {0xC5, 0x01}}),
       Material::None},
      {"rsa without modulus", blob({to_bytes("ssh-rsa"), {0x03}}), Material::None},
      {"ecdsa", blob({to_bytes("ecdsa-sha2-nistp256"), to_bytes("nistp256"), Bytes(65, 4)}),
       Material::Other},
      {"ecdsa cut short", blob({to_bytes("ecdsa-sha2-nistp256"), to_bytes("nistp256")}),
       Material::None},
      {"dsa", blob({to_bytes("ssh-dss"), {1}, {2}, {3}, {4}}), Material::Other},
      {"security key", blob({to_bytes("sk-ssh-ed25519@openssh.com"), point, to_bytes("ssh:")}),
       Material::Other},
      {"unknown name", blob({to_bytes("x-unknown@example.org")}), Material::Other},
      {"empty", {}, Material::None},
      {"name cut short", {0, 0, 0, 9, 's', 's', 'h'}, Material::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = sshkey::decode_public_key(c.blob);
    // A refused blob needs no further check.
    if (c.expected == Material::None) {
      EXPECT_FALSE(key.has_value());
      continue;
    }
    // ASSERT ends this case before the dereference below when decoding failed.
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->material.index(), static_cast<std::size_t>(c.expected));
  }
}

TEST(DecodePublicKey, KeepsFieldsWithoutLeadingZeros) {
  const Bytes point(32, 0x42);
  const auto ed = sshkey::decode_public_key(blob({to_bytes("ssh-ed25519"), point}));
  ASSERT_TRUE(ed.has_value());
  EXPECT_EQ(ed->algorithm, "ssh-ed25519");
  EXPECT_EQ(Bytes(std::get<sshkey::Ed25519Key>(ed->material).point.begin(),
                  std::get<sshkey::Ed25519Key>(ed->material).point.end()),
            point);

  // Leading zero octets in both fields are dropped: e loses one and n loses two.
  const auto rsa = sshkey::decode_public_key(
      blob({to_bytes("ssh-rsa"), {0x00, 0x01, 0x00, 0x01}, {0x00, 0x00, 0xC5, 0x01}}));
  ASSERT_TRUE(rsa.has_value());
  EXPECT_EQ(std::get<sshkey::RsaKey>(rsa->material).e, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(std::get<sshkey::RsaKey>(rsa->material).n, (Bytes{0xC5, 0x01}));

  // An algorithm decoded as other material keeps its name even when its fields are empty.
  const auto other = sshkey::decode_public_key(blob({to_bytes("ecdsa-sha2-nistp384"), {}, {}}));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->algorithm, "ecdsa-sha2-nistp384");
}

struct SignatureCase {
  const char* what;
  Bytes blob;
  std::optional<sshkey::SignatureKind> expected;
};

TEST(DecodeSignature, MapsKindsAndRefusesSha1AndOddEd25519Lengths) {
  using K = sshkey::SignatureKind;
  // Only the rsa-sha2 names map to RSA kinds, and ssh-rsa is refused. Ed25519 signatures must be
  // exactly 64 octets.
  const SignatureCase cases[] = {
      {"ed25519", blob({to_bytes("ssh-ed25519"), Bytes(64, 7)}), K::Ed25519},
      {"ed25519 with trailing bytes", blob({to_bytes("ssh-ed25519"), Bytes(64, 7)}, {9}),
       K::Ed25519},
      {"ed25519 of 63 octets", blob({to_bytes("ssh-ed25519"), Bytes(63, 7)}), std::nullopt},
      {"ed25519 of 65 octets", blob({to_bytes("ssh-ed25519"), Bytes(65, 7)}), std::nullopt},
      {"rsa sha-256", blob({to_bytes("rsa-sha2-256"), Bytes(256, 7)}), K::RsaSha256},
      {"rsa sha-512", blob({to_bytes("rsa-sha2-512"), Bytes(256, 7)}), K::RsaSha512},
      {"rsa sha-1", blob({to_bytes("ssh-rsa"), Bytes(256, 7)}), std::nullopt},
      {"ecdsa", blob({to_bytes("ecdsa-sha2-nistp256"), Bytes(72, 7)}), K::Other},
      {"no signature string", blob({to_bytes("ssh-ed25519")}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sig = sshkey::decode_signature(c.blob);
    // ASSERT here so that *c.expected below is only read when a value is expected.
    ASSERT_EQ(sig.has_value(), c.expected.has_value());
    if (sig) {
      EXPECT_EQ(sig->kind, *c.expected);
    }
  }
}

TEST(DecodeSignature, KeepsNameAndBytes) {
  // The trailing octets 4 5 after the signature string must not appear in bytes.
  const auto sig = sshkey::decode_signature(blob({to_bytes("rsa-sha2-512"), {1, 2, 3}}, {4, 5}));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->algorithm, "rsa-sha2-512");
  EXPECT_EQ(sig->bytes, (Bytes{1, 2, 3}));
}

}  // namespace
