/*
 * Wraps the noise library's handshake and transport states in three stages, each consuming the one
 * before. Handshake::finish yields a Session only for a completed handshake with a peer static
 * key. Session::into_transport yields a SecureSession only after verify_peer has succeeded, and
 * the SecureSession then seals and opens traffic. Library errors are mapped to the core error
 * kinds, with messages that tests compare word for word.
 */
#include "vemri_crypto/session.hpp"

#include <openssl/crypto.h>

#include <cstdio>

namespace vemri_crypto::session {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;

Result<StaticIdentity> StaticIdentity::generate() {
  auto key = noise::generate_keypair();
  if (!key) return fail(Error::protocol("cannot generate a static identity"));
  return StaticIdentity(std::move(*key));
}

Result<StaticIdentity> StaticIdentity::from_private(std::span<const std::uint8_t> key) {
  if (key.size() != kKeyLength) {
    return fail(Error::malformed("static private key must be 32 bytes"));
  }
  // The public half comes from OpenSSL, whose own copy of the scalar is wiped when it is freed.
  auto pair = noise::keypair_from_private(key.first<kKeyLength>());
  if (!pair) return fail(Error::protocol("cannot set the static identity"));
  return StaticIdentity(std::move(*pair));
}

Result<Handshake> Handshake::start(const StaticIdentity& identity, bool responder) {
  auto state = noise::HandshakeState::initialize({
      .role = responder ? noise::Role::Responder : noise::Role::Initiator,
      .prologue = {},
      .static_private = identity.private_key(),
      .ephemeral_private = std::nullopt,
  });
  if (!state) {
    // A rejected static key gets the same message as a failed from_private, so both read as a bad
    // identity.
    if (state.error() == noise::Error::InvalidKey) {
      return fail(Error::protocol("cannot set the static identity"));
    }
    return fail(Error::protocol("cannot start the noise handshake"));
  }
  return Handshake(std::move(*state));
}

Result<Bytes> Handshake::write_message() {
  auto message = state_.write_message({});
  if (!message) return fail(Error::protocol("noise handshake write failed"));
  return std::move(*message);
}

Status Handshake::read_message(std::span<const std::uint8_t> message) {
  auto payload = state_.read_message(message);
  if (!payload) {
    // An over-long message is a protocol error; every other read failure counts as failed
    // authentication.
    if (payload.error() == noise::Error::TooLong) {
      return fail(Error::protocol("noise message exceeds the limit"));
    }
    return fail(Error::verification("noise handshake message did not authenticate"));
  }
  return {};
}

Result<Session> Handshake::finish() && {
  // The state is moved out first, so the handshake is spent even when a check below refuses it.
  noise::HandshakeState state = std::move(state_);
  if (!state.is_finished()) return fail(Error::protocol("noise handshake is not finished"));
  if (!state.remote_static()) return fail(Error::protocol("peer did not present a static key"));
  auto transport = state.split();
  if (!transport) return fail(Error::protocol("cannot enter transport mode"));
  HandshakeHash hash{};
  // The handshake hash is kept with the session as the input of short_authentication_string; both
  // ends of the same handshake hold the same value.
  std::copy(state.handshake_hash().begin(), state.handshake_hash().end(), hash.begin());
  return Session(*state.remote_static(), hash, std::move(*transport));
}

Status verify_peer_key(const PublicKey& remote, std::span<const std::uint8_t> expected) {
  if (expected.size() != kKeyLength) {
    return fail(Error::malformed("expected static key must be 32 bytes"));
  }
  // CRYPTO_memcmp examines every byte, so the time taken says nothing about where keys differ.
  if (CRYPTO_memcmp(remote.data(), expected.data(), kKeyLength) != 0) {
    return fail(Error::verification("peer static key does not match the expected identity"));
  }
  return {};
}

Status Session::verify_peer(std::span<const std::uint8_t> expected) {
  auto verified = verify_peer_key(remote_static_, expected);
  // verified_ is only ever set, never cleared, so a later failed check leaves an already verified
  // session verified.
  if (verified) verified_ = true;
  return verified;
}

std::string Session::short_authentication_string() const {
  return session::short_authentication_string(handshake_hash_);
}

Result<SecureSession> Session::into_transport() && {
  // The session is moved out first, so it is consumed even when it is refused as unverified.
  Session session = std::move(*this);
  if (!session.verified_) {
    return fail(Error::protocol("refusing a session whose peer was never verified"));
  }
  return SecureSession(std::move(session.transport_));
}

Result<Bytes> SecureSession::encrypt(std::span<const std::uint8_t> plaintext) {
  auto sealed = transport_.write_message(plaintext);
  if (!sealed) return fail(Error::protocol("session encryption failed"));
  return std::move(*sealed);
}

Result<Bytes> SecureSession::decrypt(std::span<const std::uint8_t> message) {
  // Opening at the current counter takes the same freshness and authentication path as an explicit
  // nonce.
  return decrypt_at(transport_.receive_nonce(), message);
}

Result<Bytes> SecureSession::decrypt_at(std::uint64_t nonce,
                                        std::span<const std::uint8_t> message) {
  auto opened = transport_.read_message_at(nonce, message);
  if (!opened) {
    if (opened.error() == noise::Error::TooLong) {
      return fail(Error::protocol("session message exceeds the limit"));
    }
    // Replay covers both a nonce already taken and one the window does not yet accept, and no
    // decryption is tried for either.
    if (opened.error() == noise::Error::Replay) {
      return fail(Error::verification("session nonce already used or not yet open"));
    }
    return fail(Error::verification("session message did not authenticate"));
  }
  return std::move(*opened);
}

// For example, a hash starting 00 00 30 39 gives prefix 12345 and the code 012345, and the largest
// prefix, 4294967295, gives 967295. The buffer holds the six digits and the terminator.
std::string short_authentication_string(std::span<const std::uint8_t, kHandshakeHashLength> hash) {
  const std::uint32_t prefix = (std::uint32_t{hash[0]} << 24) | (std::uint32_t{hash[1]} << 16) |
                               (std::uint32_t{hash[2]} << 8) | std::uint32_t{hash[3]};
  char digits[7];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(prefix % 1000000));
  return digits;
}

}  // namespace vemri_crypto::session
