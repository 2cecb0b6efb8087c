#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <utility>

#include "noise/secret.hpp"
#include "noise/symmetric_state.hpp"
#include "noise/types.hpp"

// The cipher and hash functions of the protocol, on OpenSSL's EVP interface.
namespace noise::detail {

using ByteSpan = std::span<const std::uint8_t>;
using ChainingKey = Secret<kHashLength>;

// ChaCha20-Poly1305 (RFC 8439) with the Noise nonce: 32 zero bits, then the counter as a
// 64-bit little-endian number. The result is the ciphertext followed by the 16-byte tag.
std::expected<Bytes, Error> aead_encrypt(const Secret<kKeyLength>& key, std::uint64_t nonce,
                                         ByteSpan ad, ByteSpan plaintext);
// Error::Decrypt when the message is shorter than a tag or the tag does not match; no
// unauthenticated plaintext is ever returned.
std::expected<Bytes, Error> aead_decrypt(const Secret<kKeyLength>& key, std::uint64_t nonce,
                                         ByteSpan ad, ByteSpan ciphertext);

// BLAKE2b-512 of the concatenated parts.
std::expected<SymmetricState::Hash, Error> hash(std::initializer_list<ByteSpan> parts);

// HKDF of the framework with two outputs, over HMAC-BLAKE2b.
std::expected<std::pair<ChainingKey, ChainingKey>, Error> hkdf2(const ChainingKey& chaining_key,
                                                                ByteSpan input_key_material);

}  // namespace noise::detail
