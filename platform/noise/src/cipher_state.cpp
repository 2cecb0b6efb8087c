/*
 * Seals and opens messages under the state's key at its counter nonce, and moves the counter only
 * after a keyed success. With no key, both directions return the text unchanged and leave the
 * counter alone.
 */
#include "noise/cipher_state.hpp"

#include "primitives.hpp"

namespace noise {

std::expected<Bytes, Error> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext) {
  if (nonce_ == kReservedNonce) return std::unexpected(Error::NonceExhausted);
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  auto sealed = detail::aead_encrypt(*key_, nonce_, ad, plaintext);
  // A failed seal leaves the counter where it was, so no nonce is skipped.
  if (sealed) ++nonce_;
  return sealed;
}

std::expected<Bytes, Error> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext) {
  // decrypt_at already checks the reserved nonce and passes unkeyed text through, so the counter
  // rises only when a key actually opened the message.
  auto opened = decrypt_at(nonce_, ad, ciphertext);
  if (opened && key_) ++nonce_;
  return opened;
}

std::expected<Bytes, Error> CipherState::decrypt_at(
    std::uint64_t nonce, std::span<const std::uint8_t> ad,
    std::span<const std::uint8_t> ciphertext) const {
  if (nonce_ == kReservedNonce || nonce == kReservedNonce) {
    return std::unexpected(Error::NonceExhausted);
  }
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  return detail::aead_decrypt(*key_, nonce, ad, ciphertext);
}

}  // namespace noise
