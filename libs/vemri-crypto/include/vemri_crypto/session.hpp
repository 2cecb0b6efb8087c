#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "noise/dh.hpp"
#include "noise/handshake_state.hpp"
#include "noise/transport_state.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// The workstation's Noise identity, handshake and transport session with the phone, over
// Noise_XX_25519_ChaChaPoly_BLAKE2b with an empty prologue and empty handshake payloads.
namespace vemri_crypto::session {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kHandshakeHashLength = 64;

using PublicKey = std::array<std::uint8_t, kKeyLength>;
using HandshakeHash = std::array<std::uint8_t, kHandshakeHashLength>;

// The workstation's long-term X25519 key pair. Not copyable; the private key is wiped when
// the identity is destroyed or moved from.
class StaticIdentity {
 public:
  // A new key pair from the operating system's secure random source.
  static vemri_core::Result<StaticIdentity> generate();
  // The identity of a stored private key; the bytes are kept exactly as given.
  static vemri_core::Result<StaticIdentity> from_private(std::span<const std::uint8_t> key);

  StaticIdentity(const StaticIdentity&) = delete;
  StaticIdentity& operator=(const StaticIdentity&) = delete;
  StaticIdentity(StaticIdentity&&) noexcept = default;
  StaticIdentity& operator=(StaticIdentity&&) noexcept = default;
  // The private key's buffer wipes itself (OPENSSL_cleanse) when it is destroyed or moved from.
  ~StaticIdentity() = default;

  std::span<const std::uint8_t, kKeyLength> public_key() const { return key_.public_key; }
  std::span<const std::uint8_t, kKeyLength> private_key() const { return key_.private_key.view(); }

 private:
  explicit StaticIdentity(noise::KeyPair key) : key_(std::move(key)) {}

  noise::KeyPair key_;
};

class Session;

// One running XX handshake with the workstation's static key.
class Handshake {
 public:
  // The workstation always starts as initiator (responder false); the responder role exists
  // for tests that play the phone.
  static vemri_core::Result<Handshake> start(const StaticIdentity& identity, bool responder);

  // The next handshake message, with an empty payload.
  vemri_core::Result<vemri_core::Bytes> write_message();
  // One handshake message from the peer; its payload is discarded.
  vemri_core::Status read_message(std::span<const std::uint8_t> message);

  bool responder() const { return state_.role() == noise::Role::Responder; }
  // Whether the next message of the pattern is ours to write.
  bool is_my_turn() const { return state_.is_my_turn(); }
  // Whether every message of the pattern has been written or read.
  bool is_finished() const { return state_.is_finished(); }
  // The peer's static key once the message that carries it has been read; none before.
  const std::optional<PublicKey>& remote_static() const { return state_.remote_static(); }

  // Consumes the handshake.
  vemri_core::Result<Session> finish() &&;

 private:
  explicit Handshake(noise::HandshakeState state) : state_(std::move(state)) {}

  noise::HandshakeState state_;
};

class SecureSession;

// A completed handshake. It carries traffic only after its peer key has been verified.
class Session {
 public:
  const PublicKey& remote_static() const { return remote_static_; }
  const HandshakeHash& handshake_hash() const { return handshake_hash_; }
  bool verified() const { return verified_; }

  // Compares the peer's static key with the expected one in constant time.
  vemri_core::Status verify_peer(std::span<const std::uint8_t> expected);
  // The six-digit code both ends show the user.
  std::string short_authentication_string() const;

  // Consumes the session.
  vemri_core::Result<SecureSession> into_transport() &&;

 private:
  friend class Handshake;
  Session(PublicKey remote_static, const HandshakeHash& hash, noise::TransportState transport)
      : remote_static_(remote_static), handshake_hash_(hash), transport_(std::move(transport)) {}

  PublicKey remote_static_;
  HandshakeHash handshake_hash_;
  noise::TransportState transport_;
  bool verified_ = false;
};

// The transport phase: each direction has its own counter, advanced by every message sealed
// or successfully opened. Messages are opened at the receive counter, or under a later nonce
// of the receiving direction (a message that overtook earlier ones), each nonce once.
class SecureSession {
 public:
  // Plaintext plus a 16-byte tag; at most 65519 bytes of plaintext.
  vemri_core::Result<vemri_core::Bytes> encrypt(std::span<const std::uint8_t> plaintext);
  // At the receive counter. A message that does not authenticate leaves it unchanged.
  vemri_core::Result<vemri_core::Bytes> decrypt(std::span<const std::uint8_t> message);
  // Under this nonce, which must be fresh (see noise::ReplayWindow): one that is not is
  // refused without an attempt. Only a message that authenticates takes its nonce.
  vemri_core::Result<vemri_core::Bytes> decrypt_at(std::uint64_t nonce,
                                                   std::span<const std::uint8_t> message);
  // The lowest nonce of the receiving direction not yet opened.
  std::uint64_t receive_nonce() const { return transport_.receive_nonce(); }
  bool fresh(std::uint64_t nonce) const { return transport_.fresh(nonce); }

 private:
  friend class Session;
  explicit SecureSession(noise::TransportState transport) : transport_(std::move(transport)) {}

  noise::TransportState transport_;
};

// Compares a peer's static key with the expected one (32 bytes) in constant time.
vemri_core::Status verify_peer_key(const PublicKey& remote, std::span<const std::uint8_t> expected);

// The first four bytes of a handshake hash as a big-endian number, modulo 1000000, as six
// decimal digits.
std::string short_authentication_string(std::span<const std::uint8_t, kHandshakeHashLength> hash);

}  // namespace vemri_crypto::session
