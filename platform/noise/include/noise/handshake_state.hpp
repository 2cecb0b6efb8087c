#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "noise/dh.hpp"
#include "noise/symmetric_state.hpp"
#include "noise/transport_state.hpp"
#include "noise/types.hpp"

namespace noise {

enum class Role { Initiator, Responder };

// A HandshakeState running the XX pattern:
//   -> e
//   <- e, ee, s, es
//   -> s, se
class HandshakeState {
 public:
  struct Config {
    Role role = Role::Initiator;
    std::span<const std::uint8_t> prologue;
    std::span<const std::uint8_t, kDhLength> static_private;
    // Only for replaying recorded handshakes; when absent the ephemeral key is generated
    // fresh from the secure random source at the first "e" token.
    std::optional<std::span<const std::uint8_t, kDhLength>> ephemeral_private;
  };

  static std::expected<HandshakeState, Error> initialize(const Config& config);

  // Writes the next message with the given payload. Out of turn, after the end or with a
  // payload too long: an error and nothing changes. A failure in the middle of the message
  // aborts the handshake.
  std::expected<Bytes, Error> write_message(std::span<const std::uint8_t> payload);
  // Reads the next message and returns its payload. Too long (checked first), out of turn or
  // after the end: an error and nothing changes. Any other failure aborts the handshake.
  std::expected<Bytes, Error> read_message(std::span<const std::uint8_t> message);

  Role role() const { return role_; }
  bool is_my_turn() const;
  bool is_finished() const { return next_message_ == kMessageCount; }
  bool is_aborted() const { return aborted_; }
  // The handshake hash h; after the last message it is the value both ends share.
  const SymmetricState::Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The peer's static key once its "s" token has been read.
  const std::optional<PublicKey>& remote_static() const { return remote_static_; }
  const PublicKey& local_static() const { return static_.public_key; }

  // Split into the transport phase: only once every message has been written or read.
  std::expected<TransportState, Error> split() const;

 private:
  static constexpr std::size_t kMessageCount = 3;

  HandshakeState(Role role, KeyPair static_key, std::optional<KeyPair> ephemeral,
                 SymmetricState symmetric);

  std::expected<void, Error> usable_for(bool writing) const;
  std::expected<void, Error> write_tokens(Bytes& out);
  std::expected<void, Error> read_tokens(std::span<const std::uint8_t>& in);
  // One Diffie-Hellman token: the local static or ephemeral key with the remote one.
  std::expected<void, Error> mix_dh(bool local_static, bool remote_static);
  std::size_t written_length(std::size_t payload_length) const;

  Role role_;
  KeyPair static_;
  std::optional<KeyPair> ephemeral_;
  std::optional<PublicKey> remote_static_;
  std::optional<PublicKey> remote_ephemeral_;
  SymmetricState symmetric_;
  std::size_t next_message_ = 0;
  bool aborted_ = false;
};

}  // namespace noise
