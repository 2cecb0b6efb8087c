// Signed metadata bundles. Bundles as they arrive are checked against the pinned key; the
// harness also signs the input's records with the phone's signer (the tests' own), so that the
// record parser is reached. A bundle the signer sealed only fails for a malformed body, a
// bundle changed in any octet never verifies, and a verified bundle re-signed from its parsed
// records reads back the same.
#include <algorithm>
#include <cstdint>

#include "check.hpp"
#include "input.hpp"
#include "sshkey/testing/bytes.hpp"
#include "vemri_crypto/metadata.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"

namespace {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_crypto::metadata::MetadataBundle;

const vemri_crypto::testing::PhoneSigner& signer() {
  static const vemri_crypto::testing::PhoneSigner phone;
  return phone;
}

void check_signed(const Bytes& records) {
  const auto& phone = signer();
  sshkey::testing::Msg body;
  body.str(phone.public_key()).raw(records);
  const Bytes bundle = phone.seal(body);
  const auto verified = MetadataBundle::verify(bundle, phone.public_key());
  if (!verified) {
    FUZZ_CHECK(verified.error().is(Error::Kind::Malformed));
    return;
  }
  FUZZ_CHECK(verified->signing_key == phone.public_key());
  const Bytes again = phone.bundle(verified->generation, verified->timestamp, verified->records);
  const auto reread = MetadataBundle::verify(again, phone.public_key());
  FUZZ_CHECK(reread && *reread == *verified);
}

void check_tampered(const Bytes& records, std::uint16_t position, std::uint8_t change) {
  const auto& phone = signer();
  sshkey::testing::Msg body;
  body.str(phone.public_key()).raw(records);
  Bytes bundle = phone.seal(body);
  bundle[position % bundle.size()] ^= change == 0 ? 1 : change;
  FUZZ_CHECK(!MetadataBundle::verify(bundle, phone.public_key()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: {
      const Bytes bundle = in.rest();
      const auto verified = MetadataBundle::verify(bundle, signer().public_key());
      FUZZ_CHECK(!verified);
      break;
    }
    case 1: check_signed(in.rest()); break;
    default: {
      const std::uint16_t position = in.u16();
      const std::uint8_t change = in.byte();
      check_tampered(in.rest(), position, change);
      break;
    }
  }
  return 0;
}
