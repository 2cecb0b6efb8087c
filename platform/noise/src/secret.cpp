/*
 * Wipes secret bytes through OPENSSL_cleanse, a store that is not optimised away.
 */
#include "noise/secret.hpp"

#include <openssl/crypto.h>

namespace noise::detail {

void wipe(std::uint8_t* bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

}  // namespace noise::detail
