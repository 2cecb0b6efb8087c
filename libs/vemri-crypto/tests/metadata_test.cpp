/*
 * Tests MetadataBundle::verify, which takes phone-sealed bytes and a pinned public key and returns
 * the signing key, generation, timestamp and a list of records. Bodies are built with Msg through
 * header and record. The fixture's phone_ seals them, and check verifies them against phone_'s own
 * key. The cases cover parsing order, a round trip through PhoneSigner::bundle, empty lists, and
 * rejection by key, signer and label. They also cover single-bit tampering and the exact error for
 * each truncated or invalid record field, and two fixture-free tests pin read_string/read_bytes
 * behaviour and the context label.
 */
#include "vemri_crypto/metadata.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"

namespace {

using sshkey::testing::Msg;
using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyState;
using vemri_core::testing::expect_error;
using vemri_core::testing::outcome;
using vemri_crypto::metadata::kContextLabel;
using vemri_crypto::metadata::MetadataBundle;
using vemri_crypto::metadata::MetadataRecord;
using vemri_crypto::testing::PhoneSigner;

// The fixed fields before the records.
Msg header(const Bytes& key, std::uint32_t count, std::uint64_t generation = 7) {
  Msg body;
  // Layout is the key as a length-prefixed string, u64 generation, u64 timestamp (always
  // 1700000000 here), then the u32 record count; generation defaults to 7 when a test does not
  // care.
  body.str(key).u64(generation).u64(1700000000).u32(count);
  return body;
}

// One complete record; its key blob is a bare algorithm name (the bundle does not parse it).
Bytes record(std::string_view name, std::uint32_t algorithm, std::uint32_t bits,
             std::uint8_t state) {
  // The key blob is itself the length-prefixed encoding of "ssh-ed25519", so it is 4 + 11 = 15
  // bytes. It is then wrapped once more as a string, followed by name, u32 algorithm, u32 bits and
  // u8 state.
  return Msg().str(Msg().str("ssh-ed25519").bytes()).str(name).u32(algorithm).u32(bits).u8(state);
}

// Two independently generated signers, so other_phone_ gives a second key for the
// mismatched-signer and mismatched-pin cases.
class SignedMetadata : public ::testing::Test {
 protected:
  PhoneSigner phone_;
  PhoneSigner other_phone_;
  const Bytes& key() const { return phone_.public_key(); }
  // Always pins phone_'s key, so bundles sealed by other_phone_ or naming another key must fail
  // here.
  vemri_core::Result<MetadataBundle> check(const Bytes& bundle) const {
    return MetadataBundle::verify(bundle, key());
  }
};

TEST_F(SignedMetadata, ParsesRecordsInOrderAndIgnoresTrailingBytes) {
  // Count 3 with the largest u64 generation, then three records and three stray bytes that verify
  // must ignore. The third record has an empty name, which is accepted.
  const Bytes body = header(key(), 3, 0xFFFFFFFFFFFFFFFF)
                         .raw(record("laptop rsa", 1, 3072, 1))
                         .raw(record("old ed25519", 2, 256, 0))
                         .raw(record("", 2, 0, 1))
                         .raw({0xEE, 0xEE, 0xEE})
                         .bytes();
  const auto bundle = check(phone_.seal(body));
  ASSERT_TRUE(bundle.has_value()) << outcome(bundle);
  EXPECT_EQ(bundle->signing_key, key());
  EXPECT_EQ(bundle->generation, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(bundle->timestamp, 1700000000u);
  ASSERT_EQ(bundle->records.size(), 3u);
  EXPECT_EQ(bundle->records[0].name, "laptop rsa");
  EXPECT_EQ(bundle->records[0].algorithm, KeyAlgorithm::rsa(3072));
  EXPECT_EQ(bundle->records[0].state, KeyState::Active);
  // 15 is the 4-byte length prefix plus the 11 bytes of "ssh-ed25519" built by record.
  EXPECT_EQ(bundle->records[0].public_key.size(), 15u);
  EXPECT_EQ(bundle->records[1].name, "old ed25519");
  EXPECT_EQ(bundle->records[1].algorithm, KeyAlgorithm::ed25519());
  // The record carried 256 bits, but algorithm 2 decodes to ed25519 with bits 0, so the bits field
  // is read and then dropped.
  EXPECT_EQ(bundle->records[1].algorithm.bits, 0u);
  EXPECT_EQ(bundle->records[1].state, KeyState::Deleted);
  EXPECT_EQ(bundle->records[2].state, KeyState::Active);
}

TEST_F(SignedMetadata, ReadsBackTheRecordsThePhoneSigned) {
  const std::vector<MetadataRecord> records = {
      {to_bytes("rsa blob"), "work", KeyAlgorithm::rsa(4096), KeyState::Active},
      {to_bytes("ed25519 blob"), "old", KeyAlgorithm::ed25519(), KeyState::Deleted},
  };
  const auto bundle = check(phone_.bundle(9, 1700000123, records));
  ASSERT_TRUE(bundle.has_value()) << outcome(bundle);
  // Whole-bundle equality, so every record field written by bundle must survive parsing unchanged.
  EXPECT_EQ(*bundle, (MetadataBundle{key(), 9, 1700000123, records}));
}

TEST_F(SignedMetadata, EmptyRecordListAndGenerationZeroPass) {
  // Count 0 with generation 0; neither value is treated as invalid.
  const auto bundle = check(phone_.seal(header(key(), 0, 0).bytes()));
  ASSERT_TRUE(bundle.has_value()) << outcome(bundle);
  EXPECT_EQ(bundle->generation, 0u);
  EXPECT_TRUE(bundle->records.empty());
}

TEST_F(SignedMetadata, RefusesWhatCannotBeSignedOrWasSignedByAnother) {
  Bytes short_key(31, 0x42);
  Bytes point_without_x(32, 0);
  point_without_x[0] = 2;  // y = 2 has no matching x on the curve
  Bytes identity(32, 0);
  // A 32-byte encoding whose first byte is 1 and the rest zero, used as the identity point in the
  // forged case.
  identity[0] = 1;
  // Under the identity point, R = identity and S = 0 verify any message.
  Bytes forged = header(identity, 0).bytes();
  // A 64-byte signature is appended after the body: R is the identity encoding (first byte 1) and
  // S is all zero. The expected error is "bad signing key", so the identity key is refused before
  // any signature check.
  forged.push_back(1);
  forged.resize(forged.size() + 63, 0);
  const Bytes good = phone_.seal(header(key(), 0).bytes());
  const struct {
    const char* what;
    Bytes bundle;
    Bytes pinned;
    Error expected;
  } cases[] = {
      {"63 bytes", Bytes(63, 0), key(), Error::malformed("metadata is too short to be signed")},
      {"64 bytes", Bytes(64, 0), key(), Error::malformed("truncated metadata field")},
      {"other pinned key", good, other_phone_.public_key(),
       Error::verification("metadata was signed by a different phone")},
      {"signed by another phone naming our key", other_phone_.seal(header(key(), 0).bytes()), key(),
       Error::verification("metadata signature is invalid")},
      {"31-byte key", phone_.seal(header(short_key, 0).bytes()), short_key,
       Error::malformed("bad signing key length")},
      {"key that is no point", phone_.seal(header(point_without_x, 0).bytes()), point_without_x,
       Error::malformed("bad signing key")},
      {"identity point with a forged signature", forged, identity,
       Error::malformed("bad signing key")},
      {"signed without label", phone_.seal(header(key(), 0).bytes(), ""), key(),
       Error::verification("metadata signature is invalid")},
      {"signed with another label", phone_.seal(header(key(), 0).bytes(), "vemri-metadata-v2"),
       key(), Error::verification("metadata signature is invalid")},
  };
  for (const auto& c : cases) {
    // Compares displayed error text, so each case pins both the error kind and its exact message.
    // The cases also fix the order of checks: size under 64, then key parse, then key against pin,
    // then signature over label and body.
    EXPECT_EQ(outcome(MetadataBundle::verify(c.bundle, c.pinned)), c.expected.display()) << c.what;
  }
}

TEST_F(SignedMetadata, AnyChangedByteAfterTheKeyBreaksTheSignature) {
  const Bytes good = phone_.seal(header(key(), 1).raw(record("k", 2, 0, 1)).raw({1}).bytes());
  const auto invalid = Error::verification("metadata signature is invalid").display();
  // Starts after the 4-byte length and the key. Flipping key bytes would change the key and give a
  // different error, while every later byte (fields, the trailing 1 and the signature) must yield
  // only "signature is invalid".
  for (std::size_t i = 4 + key().size(); i < good.size(); ++i) {
    Bytes tampered = good;
    tampered[i] ^= 0x01;
    EXPECT_EQ(outcome(check(tampered)), invalid) << "byte " << i;
  }
}

TEST_F(SignedMetadata, RecordErrorsSayWhereTheBytesRanOut) {
  // A complete one-byte key blob (length 1, 'k') used to start a second record.
  const Bytes record_key = {0, 0, 0, 1, 'k'};
  const auto with_record = [&](std::uint32_t count, const Bytes& rest) {
    // Seals a header with the given count, one complete record "first", then rest, so each case
    // breaks the second record at a chosen point.
    return phone_.seal(header(key(), count).raw(record("first", 2, 0, 1)).raw(rest).bytes());
  };
  Bytes huge_field = {0x00, 0x10, 0x00, 0x00};  // 1048576
  // The 1048576 declared bytes are all present, yet the expected error is "truncated metadata
  // field", so a field this long is refused with the same message as a real shortfall.
  huge_field.resize(huge_field.size() + 1048576, 'a');
  const struct {
    const char* what;
    Bytes bundle;
    std::string expected;
  } cases[] = {
      {"count 1, nothing after the count", phone_.seal(header(key(), 1).bytes()),
       Error::malformed("record count exceeds the data").display()},
      {"header cut in the timestamp", phone_.seal(Msg().str(key()).u64(1).u32(0).bytes()),
       Error::malformed("truncated").display()},
      {"second key length cut short", with_record(2, {0, 0}),
       Error::malformed("truncated metadata field").display()},
      {"second name cut short", with_record(2, Msg().raw(record_key).u32(9).raw({'a'}).bytes()),
       Error::malformed("truncated metadata field").display()},
      {"second name not utf-8",
       with_record(2, Msg().raw(record_key).str(Bytes{0xC3, 0x28}).bytes()),
       Error::malformed("metadata is not utf-8").display()},
      {"second algorithm without bits",
       with_record(2, Msg().raw(record_key).str("b").u32(2).bytes()),
       Error::malformed("truncated").display()},
      {"second state missing", with_record(2, Msg().raw(record_key).str("b").u32(2).u32(0).bytes()),
       Error::malformed("truncated record state").display()},
      {"algorithm 3 without bits",
       phone_.seal(header(key(), 1).raw(record_key).str("n").u32(3).bytes()),
       Error::malformed("truncated").display()},
      {"algorithm 3 with bits", phone_.seal(header(key(), 1).raw(record("n", 3, 0, 1)).bytes()),
       Error::malformed("unknown algorithm").display()},
      {"algorithm 0", phone_.seal(header(key(), 1).raw(record("n", 0, 0, 1)).bytes()),
       Error::malformed("unknown algorithm").display()},
      {"state 2", phone_.seal(header(key(), 1).raw(record("n", 1, 2048, 2)).bytes()),
       Error::malformed("unknown key state").display()},
      {"string length of 1048576", phone_.seal(header(key(), 1).raw(huge_field).bytes()),
       Error::malformed("truncated metadata field").display()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check(c.bundle)), c.expected) << c.what;
  }
}

TEST(MetadataFields, ReadStringChecksUtf8AfterTheLength) {
  const Bytes bytes = Msg().str("caf\xC3\xA9").str(Bytes{0xFF});
  sshkey::wire::Reader r(bytes);
  // Length-prefixed "café" in UTF-8 is returned as is.
  EXPECT_EQ(vemri_crypto::metadata::read_string(r), "caf\xC3\xA9");
  expect_error(vemri_crypto::metadata::read_string(r), "malformed message: metadata is not utf-8");
  // The failed read_string has consumed the 0xFF field, so nothing is left and read_bytes reports
  // truncation.
  expect_error(vemri_crypto::metadata::read_bytes(r),
               "malformed message: truncated metadata field");
}

TEST(MetadataFields, LabelIsTheSeventeenAsciiOctets) {
  EXPECT_EQ(kContextLabel, "vemri-metadata-v1");
  // The label is 17 bytes with no terminator, and the signature depends on it: sealing with "" or
  // "vemri-metadata-v2" fails above.
  EXPECT_EQ(kContextLabel.size(), 17u);
}

}  // namespace
