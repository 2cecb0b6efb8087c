/*
 * Checks verify_agent_signature and SshKeyVerifier's host key check against signatures made by a
 * real ssh-agent over keys made by ssh-keygen. One agent with six keys is set up once for the
 * suite and shared by every test, which only reads from it. Each table case pairs a key blob, a
 * requested algorithm and an agent signature with the expected outcome. Outcomes are compared as
 * display text, where "ok" stands for success. The cases cover matching pairs, wrong keys, wrong
 * data, wrong algorithms, a 1024-bit RSA key and blobs that do not parse, tying each error text to
 * one cause.
 */
#include "vemri_crypto/verify.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "sshkey/testing/bytes.hpp"
#include "support/ssh_agent.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::Msg;
using vemri_core::Error;
using vemri_core::SignatureAlgorithm;
using vemri_core::testing::outcome;
using vemri_crypto::testing::Bytes;
using vemri_crypto::testing::kFlagsRsaSha256;
using vemri_crypto::testing::kFlagsRsaSha512;
using vemri_crypto::testing::kFlagsSha1;
using vemri_crypto::testing::SshAgent;
using vemri_crypto::verify::SshKeyVerifier;
using vemri_crypto::verify::verify_agent_signature;

// The two inputs differ only in their last byte, so a signature over one must not verify against
// the other.
const Bytes kData = {'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
const Bytes kOtherData = {'u', 's', 'e', 'r', 'a', 'u', 't', 'x'};

// Keys made by ssh-keygen, signatures made by ssh-agent over its own socket.
class OpenSshSignatures : public ::testing::Test {
 protected:
  // Runs once before the suite's first test; an exception from SshAgent or add_key fails the
  // suite.
  static void SetUpTestSuite() {
    agent_ = std::make_unique<SshAgent>();
    agent_->add_key("ed25519", "ed25519");
    agent_->add_key("rsa1024", "rsa", 1024);
    agent_->add_key("rsa2048", "rsa", 2048);
    agent_->add_key("rsa3072", "rsa", 3072);
    agent_->add_key("rsa4096", "rsa", 4096);
    agent_->add_key("ecdsa", "ecdsa", 256);
  }
  // Stops the agent and removes its directory after the last test.
  static void TearDownTestSuite() { agent_.reset(); }

  static const Bytes& blob(const char* key) { return agent_->blob(key); }
  // Each call sends a fresh sign request. data defaults to kData, the bytes every check is run
  // against.
  static Bytes sign(const char* key, std::uint32_t flags, const Bytes& data = kData) {
    return agent_->sign(blob(key), data, flags);
  }

  // Static so that the static suite set-up and tear-down can reach it.
  static std::unique_ptr<SshAgent> agent_;
};
std::unique_ptr<SshAgent> OpenSshSignatures::agent_;

struct AgentCase {
  const char* what;
  const char* key;      // the key the client asked to use
  const char* signer;   // the key the agent signs with
  std::uint32_t flags;  // sign request flags sent to the agent
  SignatureAlgorithm requested;
  const Bytes& data;  // the bytes the agent signs; the check always uses kData
  // nullopt means the case must verify.
  std::optional<Error> expected;
};

// Each case signs with the signer's key and flags, then checks the result against the key the
// client asked for. key and signer differ when a case needs a signature from the wrong key.
TEST_F(OpenSshSignatures, AgentSignatureCheck) {
  const auto doesnt_verify =
      Error::verification("returned signature does not verify against the key");
  const auto unsupported = Error::verification("unsupported signature algorithm");
  // Keys of 2048 bits and up verify with either SHA-2 flag. The 1024-bit key gets the same text as
  // a wrong signature, and flags 0 on an RSA key give a signature blob that is reported as
  // unparseable.
  const AgentCase cases[] = {
      {"ed25519", "ed25519", "ed25519", 0, SignatureAlgorithm::SshEd25519, kData, std::nullopt},
      {"rsa 2048 sha-256", "rsa2048", "rsa2048", kFlagsRsaSha256, SignatureAlgorithm::RsaSha2_256,
       kData, std::nullopt},
      {"rsa 2048 sha-512", "rsa2048", "rsa2048", kFlagsRsaSha512, SignatureAlgorithm::RsaSha2_512,
       kData, std::nullopt},
      {"rsa 3072 sha-256", "rsa3072", "rsa3072", kFlagsRsaSha256, SignatureAlgorithm::RsaSha2_256,
       kData, std::nullopt},
      {"rsa 3072 sha-512", "rsa3072", "rsa3072", kFlagsRsaSha512, SignatureAlgorithm::RsaSha2_512,
       kData, std::nullopt},
      {"rsa 4096 sha-256", "rsa4096", "rsa4096", kFlagsRsaSha256, SignatureAlgorithm::RsaSha2_256,
       kData, std::nullopt},
      {"rsa 4096 sha-512", "rsa4096", "rsa4096", kFlagsRsaSha512, SignatureAlgorithm::RsaSha2_512,
       kData, std::nullopt},
      {"rsa 1024 is too small", "rsa1024", "rsa1024", kFlagsRsaSha256,
       SignatureAlgorithm::RsaSha2_256, kData, doesnt_verify},
      {"ecdsa asked for rsa", "ecdsa", "ecdsa", 0, SignatureAlgorithm::RsaSha2_256, kData,
       unsupported},
      {"ecdsa asked for ed25519", "ecdsa", "ecdsa", 0, SignatureAlgorithm::SshEd25519, kData,
       unsupported},
      {"sha-1 blob from the agent", "rsa2048", "rsa2048", kFlagsSha1,
       SignatureAlgorithm::RsaSha2_256, kData, Error::malformed("unparseable signature blob")},
      {"sha-256 returned for sha-512", "rsa2048", "rsa2048", kFlagsRsaSha256,
       SignatureAlgorithm::RsaSha2_512, kData,
       Error::verification("returned signature algorithm differs from the algorithm requested")},
      {"ed25519 returned for rsa", "rsa2048", "ed25519", 0, SignatureAlgorithm::RsaSha2_256, kData,
       Error::verification("returned signature algorithm differs from the algorithm requested")},
      {"rsa signature for an ed25519 key", "ed25519", "rsa2048", kFlagsRsaSha256,
       SignatureAlgorithm::RsaSha2_256, kData, doesnt_verify},
      {"another rsa key's signature", "rsa3072", "rsa2048", kFlagsRsaSha256,
       SignatureAlgorithm::RsaSha2_256, kData, doesnt_verify},
      {"ed25519 over other data", "ed25519", "ed25519", 0, SignatureAlgorithm::SshEd25519,
       kOtherData, doesnt_verify},
      {"rsa over other data", "rsa4096", "rsa4096", kFlagsRsaSha512,
       SignatureAlgorithm::RsaSha2_512, kOtherData, doesnt_verify},
  };
  for (const auto& c : cases) {
    const auto result =
        verify_agent_signature(blob(c.key), c.requested, kData, sign(c.signer, c.flags, c.data));
    // The case name is streamed so a failing row can be identified.
    EXPECT_EQ(outcome(result), c.expected ? c.expected->display() : "ok") << c.what;
  }
}

TEST_F(OpenSshSignatures, Sha1RequestIsRefusedBeforeAnythingIsParsed) {
  const auto refused =
      Error::policy("RSA/SHA-1 signatures are refused; the client requested no SHA-2 upgrade");
  const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 1};
  const Bytes good_signature = sign("rsa2048", kFlagsSha1);
  // Pairs an empty key and signature, garbage, and a real SHA-1 signature; all three get the same
  // policy refusal, so the algorithm is refused before either blob is read.
  for (const auto& [key, signature] :
       {std::pair<Bytes, Bytes>{{}, {}}, {garbage, garbage}, {blob("rsa2048"), good_signature}}) {
    EXPECT_EQ(outcome(verify_agent_signature(key, SignatureAlgorithm::SshRsa, kData, signature)),
              refused.display());
  }
}

// Each blob in turn is replaced by garbage while the other stays valid, so each error text names
// the blob that failed to parse.
TEST_F(OpenSshSignatures, AgentCheckRefusesUnparseableBlobs) {
  const Bytes garbage = {0, 0, 0, 3, 'a'};
  const Bytes signature = sign("ed25519", 0);
  EXPECT_EQ(
      outcome(verify_agent_signature(garbage, SignatureAlgorithm::SshEd25519, kData, signature)),
      Error::malformed("unparseable public key blob").display());
  EXPECT_EQ(outcome(verify_agent_signature(blob("ed25519"), SignatureAlgorithm::SshEd25519, kData,
                                           garbage)),
            Error::malformed("unparseable signature blob").display());
}

struct HostKeyCase {
  const char* what;
  Bytes host_key;
  Bytes signature;
  std::optional<Error> expected;
};

TEST_F(OpenSshSignatures, HostKeyCheck) {
  // Two 32-byte session identifiers that differ in every byte; a signature over one checked
  // against the other must be invalid.
  const Bytes session_id(32, 0x5A);
  const Bytes other_session(32, 0x5B);
  const auto mismatch =
      Error::verification("session binding: signature algorithm does not match host key");
  const auto invalid = Error::verification("session binding: host key signature is invalid");
  // A host key blob with four extra bytes after it; the table expects it to still verify.
  Bytes with_trailing = blob("rsa3072");
  with_trailing.insert(with_trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  // Under the identity point, R = identity and S = 0 verify any session identifier.
  Bytes identity(32, 0), forged(64, 0);
  identity[0] = forged[0] = 1;
  // A host key and signature of type ssh-ed25519 around these bytes; the table expects them to be
  // rejected as invalid.
  const Bytes identity_key = Msg().str("ssh-ed25519").str(identity);
  const Bytes forged_signature = Msg().str("ssh-ed25519").str(forged);
  // Mismatched key types give mismatch. Same-type cases that sign the wrong session, come from
  // another key or use 1024 bits give invalid. A SHA-1 RSA signature or a too-short host key is
  // malformed.
  const HostKeyCase cases[] = {
      {"ed25519", blob("ed25519"), sign("ed25519", 0, session_id), std::nullopt},
      {"rsa sha-256", blob("rsa2048"), sign("rsa2048", kFlagsRsaSha256, session_id), std::nullopt},
      {"rsa sha-512", blob("rsa4096"), sign("rsa4096", kFlagsRsaSha512, session_id), std::nullopt},
      {"host key with trailing bytes", with_trailing, sign("rsa3072", kFlagsRsaSha256, session_id),
       std::nullopt},
      {"ecdsa host key", blob("ecdsa"), sign("ecdsa", 0, session_id), mismatch},
      {"ed25519 key, rsa signature", blob("ed25519"), sign("rsa2048", kFlagsRsaSha256, session_id),
       mismatch},
      {"rsa key, ed25519 signature", blob("rsa2048"), sign("ed25519", 0, session_id), mismatch},
      {"rsa 1024", blob("rsa1024"), sign("rsa1024", kFlagsRsaSha256, session_id), invalid},
      {"other session", blob("ed25519"), sign("ed25519", 0, other_session), invalid},
      {"other rsa key", blob("rsa3072"), sign("rsa2048", kFlagsRsaSha256, session_id), invalid},
      {"ed25519 identity point", identity_key, forged_signature, invalid},
      {"sha-1 signature", blob("rsa2048"), sign("rsa2048", kFlagsSha1, session_id),
       Error::malformed("unparseable signature blob")},
      {"garbage host key",
       {0, 0, 0},
       sign("ed25519", 0, session_id),
       Error::malformed("unparseable public key blob")},
  };
  const SshKeyVerifier verifier;
  // Calls go through the HostKeyVerifier interface, the way callers of that interface reach the
  // method.
  const vemri_protocol::agent::HostKeyVerifier& as_interface = verifier;
  for (const auto& c : cases) {
    // Every case is checked against session_id; the "other session" case differs only in what was
    // signed.
    const auto result = as_interface.verify_host_key_signature(c.host_key, session_id, c.signature);
    EXPECT_EQ(outcome(result), c.expected ? c.expected->display() : "ok") << c.what;
  }
}

}  // namespace
