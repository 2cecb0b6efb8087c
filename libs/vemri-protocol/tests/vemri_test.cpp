/*
 * Tests the vemri request encoder, the response decoder and the shared field readers. Every
 * message starts with a type octet and an 8-octet big-endian request id. Bodies use 4-octet
 * big-endian lengths for strings and u32 codes for algorithms. Decoding checks are matched on
 * exact error text, so these cases also fix which error each malformed input produces.
 */
#include "vemri_protocol/vemri.hpp"

#include <gtest/gtest.h>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::Msg;
using sshkey::testing::to_bytes;
using vemri_core::Bytes;
using vemri_core::KeyAlgorithm;
using vemri_core::RequestId;
using vemri_core::SignatureAlgorithm;
using vemri_core::testing::expect_error;
using vemri_protocol::vemri::IdentityRecord;
using vemri_protocol::vemri::Request;
using vemri_protocol::vemri::Response;

// Each request kind has its own type octet (0x01, 0x02, 0x06-0x08, 0x0a, 0x0b, 0x0d, 0x0e, 0x10).
// A Sign body is a key string, a data string, a u32 signature algorithm (ssh-rsa 1, rsa-sha2-256
// 2, rsa-sha2-512 3, ed25519 4) and a binding string. An empty binding is written as length 0.
TEST(RequestEncode, WritesHeaderAndBody) {
  // Its octets 01..08 appear in that order after the type octet, which shows the id is written
  // big-endian.
  constexpr std::uint64_t kBig = 0x0102030405060708;
  struct Case {
    const char* name;
    Request request;
    Bytes expected;
  } cases[] = {
      {"list identities",
       {RequestId{1}, Request::ListIdentities{}},
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"sign with rsa-sha2-512 and no binding",
       {RequestId{7},
        Request::Sign{to_bytes("key"), to_bytes("data"), SignatureAlgorithm::RsaSha2_512, {}}},
       Msg().u8(0x02).u64(7).str("key").str("data").raw({0, 0, 0, 3}).raw({0, 0, 0, 0})},
      {"sign with ssh-rsa and a binding",
       {RequestId{7}, Request::Sign{to_bytes("k"), {}, SignatureAlgorithm::SshRsa, to_bytes("sb")}},
       Msg().u8(0x02).u64(7).str("k").str("").u32(1).str("sb")},
      {"sign with rsa-sha2-256",
       {RequestId{7}, Request::Sign{{}, {}, SignatureAlgorithm::RsaSha2_256, {}}},
       Msg().u8(0x02).u64(7).str("").str("").u32(2).str("")},
      {"sign with ed25519",
       {RequestId{7}, Request::Sign{{}, {}, SignatureAlgorithm::SshEd25519, {}}},
       Msg().u8(0x02).u64(7).str("").str("").u32(4).str("")},
      {"pairing handshake",
       {RequestId{kBig}, Request::PairingHandshake{{1, 2}}},
       Msg().u8(0x06).raw({1, 2, 3, 4, 5, 6, 7, 8}).u32(2).raw({1, 2})},
      {"pairing confirm yes",
       {RequestId{3}, Request::PairingConfirm{true}},
       Msg().u8(0x07).u64(3).u8(1)},
      {"pairing confirm no",
       {RequestId{3}, Request::PairingConfirm{false}},
       Msg().u8(0x07).u64(3).u8(0)},
      {"pairing status", {RequestId{3}, Request::PairingStatus{}}, Msg().u8(0x08).u64(3)},
      {"session handshake",
       {RequestId{1}, Request::SessionHandshake{{9}}},
       Msg().u8(0x0a).u64(1).str(Bytes{9})},
      {"authorize window",
       {RequestId{4}, Request::AuthorizeWindow{30}},
       Msg().u8(0x0b).u64(4).u32(30)},
      {"active window", {RequestId{4}, Request::ActiveWindow{}}, Msg().u8(0x0d).u64(4)},
      {"generate key",
       {RequestId{5}, Request::GenerateKey{"rsa", 3072, "laptop"}},
       Msg().u8(0x0e).u64(5).str("rsa").u32(3072).str("laptop")},
      {"fetch metadata",
       {RequestId{UINT64_MAX}, Request::FetchMetadata{}},
       Msg().u8(0x10).u64(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = Request::encode(c.request);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(*encoded, c.expected);
  }
}

// Writes the type octet, then the request id; the default 42 is what ReadsEachResponseKind expects
// back.
Msg header(std::uint8_t type, std::uint64_t id = 42) { return Msg().u8(type).u64(id); }

// An identity record is a key string, a comment string, a u32 algorithm code and u32 bits. Code 1
// is RSA with its bits kept (0 included); code 2 is Ed25519, whose bits value is read and dropped.
// Pairing state is two boolean octets, a window is a u64 expiry plus a description, and octets
// after a complete body are ignored.
TEST(ResponseDecode, ReadsEachResponseKind) {
  struct Case {
    const char* name;
    Bytes message;
    Response::Value expected;
  } cases[] = {
      {"no identities", header(0x03).u32(0), Response::Identities{}},
      {"identities in wire order",
       header(0x03).u32(2).str("k1").str("rsa key").u32(1).u32(4096).str("k2").str("").u32(2).u32(
           255),
       Response::Identities{{IdentityRecord{to_bytes("k1"), "rsa key", KeyAlgorithm::rsa(4096)},
                             IdentityRecord{to_bytes("k2"), "", KeyAlgorithm::ed25519()}}}},
      {"rsa of size 0", header(0x03).u32(1).str("k").str("c").u32(1).u32(0),
       Response::Identities{{IdentityRecord{to_bytes("k"), "c", KeyAlgorithm::rsa(0)}}}},
      {"signature", header(0x04).str("sig"), Response::Signature{to_bytes("sig")}},
      {"refusal", header(0x05).str("user said no"), Response::Refusal{"user said no"}},
      {"pairing handshake", header(0x06).str("reply").str("hello").str("skey"),
       Response::PairingHandshake{to_bytes("reply"), "hello", to_bytes("skey")}},
      {"pairing handshake, all empty", header(0x06).str("").str("").str(""),
       Response::PairingHandshake{}},
      {"pairing state both", header(0x09).raw({1, 1}), Response::PairingState{true, true}},
      {"pairing state scanned", header(0x09).raw({1, 0}), Response::PairingState{true, false}},
      {"pairing state none", header(0x09).raw({0, 0}), Response::PairingState{false, false}},
      {"empty session handshake", header(0x0a).str(""), Response::SessionHandshake{}},
      {"session handshake", header(0x0a).str("msg"), Response::SessionHandshake{to_bytes("msg")}},
      {"window", header(0x0c).u64(1700000000).str("until 10:00"),
       Response::Window{1700000000, "until 10:00"}},
      {"no window", header(0x0c).u64(0).str(""), Response::Window{0, ""}},
      {"generated ed25519 key", header(0x0f).str("pk").str("new").u32(2).u32(0),
       Response::GeneratedKey{to_bytes("pk"), "new", KeyAlgorithm::ed25519()}},
      {"generated rsa key", header(0x0f).str("pk").str("new").u32(1).u32(2048),
       Response::GeneratedKey{to_bytes("pk"), "new", KeyAlgorithm::rsa(2048)}},
      {"metadata", header(0x11).str("bundle"), Response::Metadata{to_bytes("bundle")}},
      {"extra octets ignored", header(0x04).str("sig").raw({0xFF, 0xFF, 0xFF}),
       Response::Signature{to_bytes("sig")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Response::decode(c.message);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->request_id, RequestId{42});
    EXPECT_EQ(decoded->value, c.expected);
  }
}

// All 64 bits of the id are kept, not cut to a narrower type.
TEST(ResponseDecode, CarriesTheFullRequestId) {
  auto decoded = Response::decode(header(0x0a, UINT64_MAX).str("").bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->request_id, RequestId{UINT64_MAX});
}

// The request id is read before the type is checked, so an unknown type with a short id reports a
// truncated u64. Request-only codes (0x01, 0x02, 0x07, 0x08, 0x0b, 0x0d, 0x0e, 0x10) are refused
// as response types, though 0x06 and 0x0a are shared. An identity count larger than the rest of
// the message can hold is rejected before any record is read, for example five records in four
// octets.
TEST(ResponseDecode, RefusesMalformedMessages) {
  const Bytes bad_utf8 = {0xC3, 0x28};
  struct Case {
    const char* name;
    Bytes message;
    std::string_view error;
  } cases[] = {
      {"empty", {}, "malformed message: empty vemri response"},
      {"type alone", {0x03}, "malformed message: truncated vemri u64"},
      {"unknown type with a short id", {0x07, 0, 0, 0}, "malformed message: truncated vemri u64"},
      {"type 0x00", header(0x00), "malformed message: unknown vemri response type"},
      {"type 0x01", header(0x01), "malformed message: unknown vemri response type"},
      {"type 0x02", header(0x02), "malformed message: unknown vemri response type"},
      {"type 0x07", header(0x07), "malformed message: unknown vemri response type"},
      {"type 0x08", header(0x08), "malformed message: unknown vemri response type"},
      {"type 0x0b", header(0x0b), "malformed message: unknown vemri response type"},
      {"type 0x0d", header(0x0d), "malformed message: unknown vemri response type"},
      {"type 0x0e", header(0x0e).str("x"), "malformed message: unknown vemri response type"},
      {"type 0x10", header(0x10), "malformed message: unknown vemri response type"},
      {"type 0x12", header(0x12), "malformed message: unknown vemri response type"},
      {"type 0xff", header(0xff), "malformed message: unknown vemri response type"},
      {"identities without count", header(0x03).raw({0, 0}),
       "malformed message: truncated vemri u32"},
      {"count beyond the message", header(0x03).u32(5).raw({0, 0, 0, 0}),
       "malformed message: identity count exceeds message"},
      {"huge count", header(0x03).u32(0xFFFFFFFF),
       "malformed message: identity count exceeds message"},
      {"record cut in its key blob", header(0x03).u32(1).u32(9).raw({1}),
       "malformed message: truncated vemri string"},
      {"record comment not utf-8", header(0x03).u32(1).str("k").str(bad_utf8).u32(2).u32(0),
       "malformed message: vemri string is not utf-8"},
      {"unknown algorithm", header(0x03).u32(1).str("k").str("c").u32(3).u32(0),
       "malformed message: unknown key algorithm"},
      {"algorithm 0", header(0x03).u32(1).str("k").str("c").u32(0).u32(0),
       "malformed message: unknown key algorithm"},
      {"unknown algorithm cut in its bits",
       header(0x03).u32(1).str("k").str("c").u32(3).raw({0, 0}),
       "malformed message: truncated vemri u32"},
      {"second record bad",
       header(0x03).u32(2).str("k").str("c").u32(2).u32(0).str("k").str("c").u32(7).u32(0),
       "malformed message: unknown key algorithm"},
      {"record missing", header(0x03).u32(2).str("k").str("c").u32(2).u32(0).raw({0, 0}),
       "malformed message: truncated vemri string"},
      {"signature too short", header(0x04).u32(4).raw({1, 2, 3}),
       "malformed message: truncated vemri string"},
      {"signature at the length limit", header(0x04).u32(1048576).raw(Bytes(1048576, 0)),
       "malformed message: truncated vemri string"},
      {"refusal not utf-8", header(0x05).str(bad_utf8),
       "malformed message: vemri string is not utf-8"},
      {"pairing handshake text not utf-8", header(0x06).str("").str(bad_utf8).str(""),
       "malformed message: vemri string is not utf-8"},
      {"pairing handshake without signing key", header(0x06).str("").str(""),
       "malformed message: truncated vemri string"},
      {"pairing state empty", header(0x09), "malformed message: truncated vemri bool"},
      {"pairing state one flag", header(0x09).raw({1}), "malformed message: truncated vemri bool"},
      {"pairing state first flag 2", header(0x09).raw({2}),
       "malformed message: invalid vemri bool"},
      {"pairing state second flag 2", header(0x09).raw({0, 2}),
       "malformed message: invalid vemri bool"},
      {"session handshake missing", header(0x0a), "malformed message: truncated vemri string"},
      {"window expiry short", header(0x0c).raw({0, 0, 0, 0}),
       "malformed message: truncated vemri u64"},
      {"window description missing", header(0x0c).u64(5),
       "malformed message: truncated vemri string"},
      {"window description not utf-8", header(0x0c).u64(5).str(bad_utf8),
       "malformed message: vemri string is not utf-8"},
      {"generated key name not utf-8", header(0x0f).str("pk").str(bad_utf8).u32(2).u32(0),
       "malformed message: vemri string is not utf-8"},
      {"generated key without bits", header(0x0f).str("pk").str("n").u32(2),
       "malformed message: truncated vemri u32"},
      {"generated key unknown algorithm", header(0x0f).str("pk").str("n").u32(9).u32(0),
       "malformed message: unknown key algorithm"},
      {"metadata missing", header(0x11).raw({0}), "malformed message: truncated vemri string"},
  };
  // These cases fix further rules. The bits field is read before the algorithm code is judged, so
  // an unknown code with short bits reports truncation. The first pairing-state flag is validated
  // before the second is read. A string length of 1048576 is refused as truncated even when that
  // many octets follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Response::decode(c.message);
    expect_error(decoded, vemri_core::Error::Kind::Malformed, c.error);
  }
}

// read_bytes and read_u32 advance one shared Reader, so the second read_u32 meets the end of data
// and fails. write_bytes reports success and prefixes the two octets with a 4-octet length.
TEST(FieldReaders, ReadAndWriteTheSharedEncodings) {
  const Bytes data = Msg().str("abc").u32(7);
  sshkey::wire::Reader r(data);
  auto bytes = vemri_protocol::vemri::read_bytes(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, to_bytes("abc"));
  EXPECT_EQ(vemri_protocol::vemri::read_u32(r), 7u);
  EXPECT_EQ(vemri_protocol::vemri::read_u32(r).error().display(),
            "malformed message: truncated vemri u32");

  sshkey::wire::Writer w;
  ASSERT_TRUE(vemri_protocol::vemri::write_bytes(w, to_bytes("xy")));
  EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 2, 'x', 'y'}));
}

}  // namespace
