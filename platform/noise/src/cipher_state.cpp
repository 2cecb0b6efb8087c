#include "noise/cipher_state.hpp"

#include "primitives.hpp"

namespace noise {

std::expected<Bytes, Error> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext) {
  if (nonce_ == kReservedNonce) return std::unexpected(Error::NonceExhausted);
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  auto sealed = detail::aead_encrypt(*key_, nonce_, ad, plaintext);
  if (sealed) ++nonce_;
  return sealed;
}

std::expected<Bytes, Error> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext) {
  if (nonce_ == kReservedNonce) return std::unexpected(Error::NonceExhausted);
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  auto opened = detail::aead_decrypt(*key_, nonce_, ad, ciphertext);
  if (opened) ++nonce_;
  return opened;
}

}  // namespace noise
