#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The Noise Protocol Framework (revision 34), fixed to one protocol:
// Noise_XX_25519_ChaChaPoly_BLAKE2b.
namespace noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2b";

// Every Noise message, handshake or transport, is at most this long.
inline constexpr std::size_t kMaxMessageLength = 65535;
inline constexpr std::size_t kDhLength = 32;    // DHLEN of X25519
inline constexpr std::size_t kKeyLength = 32;   // cipher key of ChaChaPoly
inline constexpr std::size_t kTagLength = 16;   // Poly1305 tag
inline constexpr std::size_t kHashLength = 64;  // HASHLEN of BLAKE2b

using Bytes = std::vector<std::uint8_t>;

enum class Error {
  OutOfTurn,       // a write or read when the pattern expects the other side, or after its end
  TooLong,         // a message (or the message a write would produce) over kMaxMessageLength
  Truncated,       // a message shorter than its pattern tokens require
  Decrypt,         // a ciphertext that does not authenticate
  InvalidKey,      // a key the Diffie-Hellman function refuses (such as a low-order point)
  NonceExhausted,  // the cipher's 64-bit counter has reached its reserved last value
  Replay,          // a transport message under a nonce already taken, or one not yet open
  NotFinished,     // transport keys asked for before the last handshake message
  Aborted,         // the handshake failed earlier and must be abandoned
  Crypto,          // the crypto library failed (random source, allocation)
};

}  // namespace noise
