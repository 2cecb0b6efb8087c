/*
 * Checks base64::encode against fixed vectors, each expected both with and without the trailing
 * '=' padding.
 */
#include "sshkey/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct Case {
  std::string_view input;
  std::string_view padded;
  std::string_view unpadded;
};

// RFC 4648 section 10, plus octets that use the last two alphabet characters.
TEST(Base64, EncodesTheStandardVectors) {
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/"},
  };
  for (const auto& c : cases) {
    // Views the test text as the unsigned byte span that encode takes, without copying it.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                              c.input.size());
    // Streams the input into the failure message so that a mismatch names its vector.
    EXPECT_EQ(sshkey::base64::encode(bytes, true), c.padded) << c.input;
    EXPECT_EQ(sshkey::base64::encode(bytes, false), c.unpadded) << c.input;
  }
}

}  // namespace
