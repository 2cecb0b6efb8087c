/*
 * Keeps the chaining key, the handshake hash and the cipher keyed from them. mix_hash replaces the
 * hash with BLAKE2b of the hash and the data, and mix_key derives a new chaining key and a new
 * CipherState through HKDF. The encrypt and decrypt steps use the hash as associated data and then
 * mix the ciphertext into it. Both sides must therefore make the same calls in the same order to
 * stay in step.
 */
#include "noise/symmetric_state.hpp"

#include <algorithm>

#include "primitives.hpp"

namespace noise {

std::expected<SymmetricState, Error> SymmetricState::initialize() {
  static_assert(kProtocolName.size() <= kHashLength,
                "a protocol name that fits HASHLEN is used as h directly, zero-padded");
  SymmetricState state;
  // The 33-byte name fills the start of the 64-byte hash and the rest stays zero; the chaining key
  // starts equal to it.
  std::copy(kProtocolName.begin(), kProtocolName.end(), state.hash_.begin());
  state.chaining_key_ =
      Secret<kHashLength>(std::span<const std::uint8_t, kHashLength>(state.hash_));
  return state;
}

std::expected<void, Error> SymmetricState::mix_key(
    std::span<const std::uint8_t> input_key_material) {
  auto keys = detail::hkdf2(chaining_key_, input_key_material);
  if (!keys) return std::unexpected(keys.error());
  chaining_key_ = std::move(keys->first);
  // Only the first 32 of the 64 derived bytes key the cipher.
  cipher_ = CipherState(keys->second.prefix<kKeyLength>());
  return {};
}

std::expected<void, Error> SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  auto next = detail::hash({hash_, data});
  if (!next) return std::unexpected(next.error());
  hash_ = *next;
  return {};
}

std::expected<Bytes, Error> SymmetricState::encrypt_and_hash(
    std::span<const std::uint8_t> plaintext) {
  auto ciphertext = cipher_.encrypt_with_ad(hash_, plaintext);
  if (!ciphertext) return ciphertext;
  if (auto mixed = mix_hash(*ciphertext); !mixed) return std::unexpected(mixed.error());
  return ciphertext;
}

std::expected<Bytes, Error> SymmetricState::decrypt_and_hash(
    std::span<const std::uint8_t> ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(hash_, ciphertext);
  if (!plaintext) return plaintext;
  // The ciphertext is hashed as received, matching what the sender hashed.
  if (auto mixed = mix_hash(ciphertext); !mixed) return std::unexpected(mixed.error());
  return plaintext;
}

std::expected<std::pair<CipherState, CipherState>, Error> SymmetricState::split() const {
  // With empty input key material, the two outputs become the transport keys.
  auto keys = detail::hkdf2(chaining_key_, {});
  if (!keys) return std::unexpected(keys.error());
  return std::pair{CipherState(keys->first.prefix<kKeyLength>()),
                   CipherState(keys->second.prefix<kKeyLength>())};
}

}  // namespace noise
