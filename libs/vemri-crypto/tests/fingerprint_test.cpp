/*
 * Tests the SHA256: fingerprint text three ways: against a known empty-input digest, for its fixed
 * length, and against what ssh-keygen prints for keys loaded into a running ssh-agent.
 */
#include "vemri_crypto/fingerprint.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/ssh_agent.hpp"

namespace {

using vemri_crypto::fingerprint::fingerprint_of;
using vemri_crypto::testing::Bytes;

TEST(Fingerprint, OfNoBytesIsTheDigestOfNothing) {
  EXPECT_EQ(fingerprint_of({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

// A SHA-256 digest is 32 bytes, which is 43 characters of unpadded base64, plus the
// seven-character prefix. That makes 50 characters whatever the input size.
TEST(Fingerprint, IsFiftyCharactersWithoutPadding) {
  for (std::size_t size : {0u, 1u, 2u, 3u, 51u, 1000u}) {
    const auto text = fingerprint_of(Bytes(size, 0x61));
    EXPECT_EQ(text.size(), 50u) << size;
    EXPECT_TRUE(text.starts_with("SHA256:")) << text;
    EXPECT_EQ(text.find('='), std::string::npos) << text;
  }
}

// The blob comes from ssh-agent's own key listing; the reference text from ssh-keygen.
TEST(Fingerprint, EqualsWhatSshKeygenPrints) {
  vemri_crypto::testing::SshAgent agent;
  // The ecdsa key is included because the fingerprint is taken over any key blob, whatever its
  // algorithm.
  const std::pair<const char*, int> keys[] = {{"ed25519", 0}, {"rsa", 2048}, {"ecdsa", 256}};
  for (const auto& [type, bits] : keys) {
    agent.add_key(type, type, bits);
    const auto listed = vemri_crypto::testing::run(
        {"ssh-keygen", "-l", "-E", "sha256", "-f", agent.public_key_file(type).string()},
        agent.directory());
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::istringstream words(listed.output);
    std::string size, expected;
    // ssh-keygen -l prints the key size first and the fingerprint second; only the second word is
    // compared.
    words >> size >> expected;
    EXPECT_EQ(fingerprint_of(agent.blob(type)), expected) << type;
  }
}

}  // namespace
