/*
 * Checks the text names of key states and SSH signature algorithms, and the RSA and Ed25519
 * constructors of KeyAlgorithm.
 */
#include "vemri_core/metadata.hpp"

#include <gtest/gtest.h>

namespace {

using vemri_core::KeyAlgorithm;
using vemri_core::KeyState;
using vemri_core::SignatureAlgorithm;

TEST(KeyState, DebugNames) {
  EXPECT_EQ(vemri_core::debug_name(KeyState::Active), "Active");
  EXPECT_EQ(vemri_core::debug_name(KeyState::Deleted), "Deleted");
}

TEST(SignatureAlgorithm, SshNamesInWireOrder) {
  const std::pair<SignatureAlgorithm, std::string_view> cases[] = {
      {SignatureAlgorithm::SshRsa, "ssh-rsa"},
      {SignatureAlgorithm::RsaSha2_256, "rsa-sha2-256"},
      {SignatureAlgorithm::RsaSha2_512, "rsa-sha2-512"},
      {SignatureAlgorithm::SshEd25519, "ssh-ed25519"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each enumerator's value must equal its place in the table, because the wire carries that
    // position plus one.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(vemri_core::ssh_name(cases[i].first), cases[i].second);
  }
}

TEST(KeyAlgorithm, RsaKeepsAnyBitSize) {
  // No bit size is rejected, not even zero.
  EXPECT_EQ(KeyAlgorithm::rsa(0).bits, 0u);
  EXPECT_TRUE(KeyAlgorithm::rsa(4096).is_rsa());
  EXPECT_FALSE(KeyAlgorithm::ed25519().is_rsa());
}

}  // namespace
