#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "noise/cipher_state.hpp"
#include "noise/secret.hpp"
#include "noise/types.hpp"

namespace noise {

// The SymmetricState of a handshake: the chaining key, the handshake hash and the
// CipherState they key.
class SymmetricState {
 public:
  using Hash = std::array<std::uint8_t, kHashLength>;

  // InitializeSymmetric with the protocol name.
  static std::expected<SymmetricState, Error> initialize();

  std::expected<void, Error> mix_key(std::span<const std::uint8_t> input_key_material);
  std::expected<void, Error> mix_hash(std::span<const std::uint8_t> data);
  std::expected<Bytes, Error> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  std::expected<Bytes, Error> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  // The two transport CipherStates: the first for messages from the initiator, the second
  // for messages from the responder.
  std::expected<std::pair<CipherState, CipherState>, Error> split() const;

  bool has_key() const { return cipher_.has_key(); }
  const Hash& handshake_hash() const { return hash_; }

 private:
  SymmetricState() = default;

  Secret<kHashLength> chaining_key_;
  Hash hash_{};
  CipherState cipher_;
};

}  // namespace noise
