#pragma once

#include <cstddef>

#include "sshkey/key.hpp"

namespace sshkey {

// RSA keys verify only within this modulus range. The lower bound counts whole octets, so a
// modulus that fills 256 octets counts as 2048 bits even when its top bit is clear.
inline constexpr std::size_t kRsaMinModulusBits = 2048;
inline constexpr std::size_t kRsaMaxModulusBits = 4096;

// True when the signature is valid for the message under the key: an Ed25519 key with an
// "ssh-ed25519" signature (RFC 8032), or an RSA key within the size range and with an odd
// exponent of at least 3 with an "rsa-sha2-256" or "rsa-sha2-512" signature
// (RSASSA-PKCS1-v1_5, RFC 8332). Any other pairing of key and signature is false.
bool verify(const PublicKey& key, const Signature& signature, ByteSpan message);

}  // namespace sshkey
