#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "noise/secret.hpp"
#include "noise/types.hpp"

namespace noise {

// A CipherState: an optional ChaChaPoly key and the 64-bit nonce counter used with it.
class CipherState {
 public:
  using Key = Secret<kKeyLength>;

  CipherState() = default;
  explicit CipherState(Key key) : key_(std::move(key)) {}

  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }

  // Without a key the plaintext is returned as is. With a key: the ciphertext followed by
  // its tag, and the counter advances.
  std::expected<Bytes, Error> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                              std::span<const std::uint8_t> plaintext);
  // Without a key the ciphertext is returned as is. The counter advances only when the
  // ciphertext authenticates, so a forged message cannot desynchronise the two ends.
  std::expected<Bytes, Error> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                              std::span<const std::uint8_t> ciphertext);

 private:
  std::optional<Key> key_;
  std::uint64_t nonce_ = 0;
};

}  // namespace noise
