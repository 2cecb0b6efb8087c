#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "noise/secret.hpp"
#include "noise/types.hpp"

namespace noise {

// A CipherState: an optional ChaChaPoly key and the 64-bit nonce counter used with it.
class CipherState {
 public:
  using Key = Secret<kKeyLength>;

  CipherState() = default;
  explicit CipherState(Key key) : key_(std::move(key)) {}
  // Moving leaves the source spent, as if its counter had run out: it then refuses every
  // message instead of sealing under the zeros left in its wiped key, or passing plaintext
  // through as a cipher without a key would.
  CipherState(CipherState&& other) noexcept
      : key_(std::move(other.key_)), nonce_(std::exchange(other.nonce_, kReservedNonce)) {}
  CipherState& operator=(CipherState&& other) noexcept {
    if (this != &other) {
      key_ = std::move(other.key_);
      nonce_ = std::exchange(other.nonce_, kReservedNonce);
    }
    return *this;
  }

  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }

  // A spent cipher: Error::NonceExhausted. Without a key the plaintext is returned as is.
  // With a key: the ciphertext followed by its tag, and the counter advances.
  std::expected<Bytes, Error> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                              std::span<const std::uint8_t> plaintext);
  // A spent cipher: Error::NonceExhausted. Without a key the ciphertext is returned as is.
  // The counter advances only when the ciphertext authenticates, so a forged message cannot
  // desynchronise the two ends.
  std::expected<Bytes, Error> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                              std::span<const std::uint8_t> ciphertext);
  // DecryptWithAd under a nonce the caller names instead of the counter's, for messages that
  // may arrive out of order (the framework's section 11.4); the counter does not move, and
  // keeping track of the nonces used is the caller's. A spent cipher, or the reserved last
  // nonce: Error::NonceExhausted.
  std::expected<Bytes, Error> decrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> ciphertext) const;

 private:
  // The framework reserves the last counter value; reaching it ends the cipher.
  static constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

  std::optional<Key> key_;
  std::uint64_t nonce_ = 0;
};

}  // namespace noise
