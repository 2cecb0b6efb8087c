#pragma once

#include <cstdint>
#include <span>

// Raw Ed25519 (RFC 8032) on 32-octet public keys and 64-octet signatures.
namespace sshkey::ed25519 {

// True when the bytes are 32 octets that decode to a curve point (RFC 8032 section 5.1.3):
// a canonical y coordinate for which a matching x exists, and the point is not one of the
// eight of small order, under which signatures can be forged without any private key.
bool is_valid_public_key(std::span<const std::uint8_t> key);

// True when the signature (R then S, 64 octets) is valid for the message under the key.
// Keys that are not valid public keys and signatures of the wrong length are false.
bool verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace sshkey::ed25519
