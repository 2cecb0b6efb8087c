#include "noise/cipher_state.hpp"

#include <limits>

#include "primitives.hpp"

namespace noise {
namespace {

// The framework reserves the last counter value; reaching it ends the cipher.
constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::expected<Bytes, Error> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext) {
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  if (nonce_ == kReservedNonce) return std::unexpected(Error::NonceExhausted);
  auto sealed = detail::aead_encrypt(*key_, nonce_, ad, plaintext);
  if (sealed) ++nonce_;
  return sealed;
}

std::expected<Bytes, Error> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext) {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == kReservedNonce) return std::unexpected(Error::NonceExhausted);
  auto opened = detail::aead_decrypt(*key_, nonce_, ad, ciphertext);
  if (opened) ++nonce_;
  return opened;
}

}  // namespace noise
