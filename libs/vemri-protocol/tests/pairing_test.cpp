/*
 * Checks the unpadded base32 encoder against RFC 4648 vectors, and the text form of a pairing
 * payload. That payload is a version octet, a 32-octet key, a 16-octet nonce and a length-prefixed
 * name, base32-encoded after a "VEMRI1:" prefix. Refusal cases check which field is reported when
 * several fields are bad at once.
 */
#include "vemri_protocol/pairing.hpp"

#include <gtest/gtest.h>

#include "base32.hpp"
#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::testing::expect_error;
using vemri_protocol::pairing::PairingPayload;

// Padding is dropped, so the output is ceil(8·n/5) characters long: "foob" is 32 bits and gives
// seven characters, not eight.
TEST(Base32, MatchesTheRfc4648VectorsWithoutPadding) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(vemri_protocol::base32::encode(to_bytes(c.in)), c.out);
  // Forty one-bits split into eight 5-bit groups of value 31, which is the last alphabet symbol
  // '7'.
  EXPECT_EQ(vemri_protocol::base32::encode(Bytes(5, 0xFF)), "77777777");
  // The 24 bits split into groups 0, 1, 2 and 3, then a last group of four bits padded with one
  // zero bit, which gives 4, so the output reads A through E.
  EXPECT_EQ(vemri_protocol::base32::encode(Bytes{0x00, 0x44, 0x32}), "ABCDE");
}

// Builds a payload with key octets 0..31 and a nonce of sixteen 0xEE octets, so encode tests can
// rebuild the expected binary by hand.
PairingPayload payload(std::string name) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return {key, Bytes(16, 0xEE), std::move(name)};
}

TEST(PairingPayloadEncode, WritesVersionKeyNonceAndName) {
  auto text = PairingPayload::encode(payload("ws"));
  ASSERT_TRUE(text) << text.error().display();
  Bytes binary{0x01};
  for (int i = 0; i < 32; ++i) binary.push_back(static_cast<std::uint8_t>(i));
  binary.insert(binary.end(), 16, 0xEE);
  // The name goes after its one-octet length.
  binary.insert(binary.end(), {2, 'w', 's'});
  EXPECT_EQ(*text, "VEMRI1:" + vemri_protocol::base32::encode(binary));
}

// The binary is 50 + n octets for a name of n octets. For n = 1 that is 408 bits, and 408/5 rounds
// up to 82 characters; adding the 7-character prefix gives 89.
TEST(PairingPayloadEncode, TextLengthFollowsTheNameLength) {
  const struct {
    std::size_t name_size, base32_size, text_size;
  } cases[] = {{0, 80, 87}, {1, 82, 89}, {64, 183, 190}};
  for (const auto& c : cases) {
    auto text = PairingPayload::encode(payload(std::string(c.name_size, 'n')));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(text->size(), c.text_size) << "name of " << c.name_size;
    EXPECT_TRUE(text->starts_with("VEMRI1:"));
    EXPECT_EQ(text->size() - 7, c.base32_size);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 7), std::string::npos);
  }
}

// Key size is checked before nonce size, and nonce size before the name, so each case reports only
// its first bad field. The name limit counts octets: 22 three-octet characters (66 octets) fail,
// while a 64-octet name passes.
TEST(PairingPayloadEncode, RefusesBadFieldsInCheckOrder) {
  std::string three_octet_chars;
  for (int i = 0; i < 22; ++i) three_octet_chars += "\u20AC";  // 22 characters, 66 octets
  struct Case {
    const char* name;
    PairingPayload payload;
    std::string_view error;
  } cases[] = {
      {"short key and nonce",
       {Bytes(31), Bytes(15), ""},
       "protocol violation: workstation static key must be 32 bytes"},
      {"long key",
       {Bytes(33), Bytes(16), ""},
       "protocol violation: workstation static key must be 32 bytes"},
      {"short nonce and long name",
       {Bytes(32), Bytes(15), std::string(65, 'n')},
       "protocol violation: pairing nonce must be 16 bytes"},
      {"empty nonce",
       {Bytes(32), Bytes(), ""},
       "protocol violation: pairing nonce must be 16 bytes"},
      {"65-octet name",
       {Bytes(32), Bytes(16), std::string(65, 'n')},
       "protocol violation: workstation name is too long"},
      {"22 three-octet characters",
       {Bytes(32), Bytes(16), three_octet_chars},
       "protocol violation: workstation name is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = PairingPayload::encode(c.payload);
    expect_error(text, vemri_core::Error::Kind::Protocol, c.error);
  }
}

}  // namespace
