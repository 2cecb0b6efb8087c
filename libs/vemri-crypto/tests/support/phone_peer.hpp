#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>

#include "vemri_crypto/session.hpp"

// The phone's side of the XX handshake, played by our own responder role.
namespace test_support {

inline vemri_crypto::session::StaticIdentity generated_identity() {
  auto identity = vemri_crypto::session::StaticIdentity::generate();
  EXPECT_TRUE(identity);
  return std::move(*identity);
}

class PhonePeer {
 public:
  PhonePeer() : handshake_(start(identity_)) {}

  const vemri_crypto::session::StaticIdentity& identity() const { return identity_; }

  // Reads one message of the workstation and returns the phone's reply, which is empty when
  // the pattern gives the phone nothing more to write.
  vemri_core::Bytes answer(std::span<const std::uint8_t> message) {
    EXPECT_TRUE(handshake_.read_message(message));
    if (!handshake_.is_my_turn()) return {};
    auto reply = handshake_.write_message();
    EXPECT_TRUE(reply);
    return reply.value_or(vemri_core::Bytes{});
  }

  // The finished session, pinned to the workstation's key.
  vemri_crypto::session::SecureSession finish(std::span<const std::uint8_t> workstation_key,
                                              std::string* code = nullptr) {
    auto session = std::move(handshake_).finish();
    EXPECT_TRUE(session);
    EXPECT_TRUE(session->verify_peer(workstation_key));
    if (code) *code = session->short_authentication_string();
    auto secure = std::move(*session).into_transport();
    EXPECT_TRUE(secure);
    return std::move(*secure);
  }

 private:
  static vemri_crypto::session::Handshake start(
      const vemri_crypto::session::StaticIdentity& identity) {
    auto handshake = vemri_crypto::session::Handshake::start(identity, true);
    EXPECT_TRUE(handshake);
    return std::move(*handshake);
  }

  vemri_crypto::session::StaticIdentity identity_ = generated_identity();
  vemri_crypto::session::Handshake handshake_;
};

}  // namespace test_support
