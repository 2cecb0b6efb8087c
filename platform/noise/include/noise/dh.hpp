#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "noise/secret.hpp"
#include "noise/types.hpp"

// X25519 (RFC 7748), the Diffie-Hellman function of the protocol.
namespace noise {

using PublicKey = std::array<std::uint8_t, kDhLength>;
using PrivateKey = Secret<kDhLength>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// A fresh key pair from the operating system's secure random source.
std::expected<KeyPair, Error> generate_keypair();

// The key pair of a stored private key: the public key is X25519 of it and the base point.
std::expected<KeyPair, Error> keypair_from_private(std::span<const std::uint8_t, kDhLength> key);

// X25519 of a private and a public key. A public key that yields the all-zero output (a
// low-order point) is refused with Error::InvalidKey.
std::expected<Secret<kDhLength>, Error> dh(const PrivateKey& private_key,
                                           const PublicKey& public_key);

}  // namespace noise
