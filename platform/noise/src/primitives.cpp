/*
 * Wraps OpenSSL's EVP interface for the protocol's cipher, hash and key derivation. Each call
 * builds a fresh context owned by a unique_ptr with a matching free function. OpenSSL failures
 * become Error::Crypto, except in aead_decrypt, where any failure after the context is made is
 * Error::Decrypt. The algorithm objects are fetched once and shared by all calls, and hkdf2 is
 * built from three HMAC calls.
 */
#include "primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <memory>

namespace noise::detail {
namespace {

constexpr std::size_t kNonceLength = 12;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Counter 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01, with every other byte zero.
std::array<std::uint8_t, kNonceLength> noise_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceLength> nonce{};
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

// Fetched once for the process: what an algorithm's name stands for would otherwise be looked
// up in the provider's method store on every message.
const EVP_CIPHER* chacha20_poly1305() {
  // A function-local static is initialised once, thread-safely, and the fetched object lives for
  // the rest of the process.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

const EVP_MD* blake2b512() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

// EVP update functions take int lengths, so a longer span would be truncated by the cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Feeds the associated data and the text through an initialised context into out.
bool run_cipher(EVP_CIPHER_CTX* ctx, ByteSpan ad, ByteSpan in, std::uint8_t* out) {
  int len = 0;
  if (!fits_int(ad.size()) || !fits_int(in.size())) return false;
  // Associated data goes in with a null output pointer; an empty one is skipped, as is an empty
  // text.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  return in.empty() ||
         EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher_context(const Secret<kKeyLength>& key,
                                                              std::uint64_t counter, int encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto nonce = noise_nonce(counter);
  // The key and counter nonce are fixed per context, so each message gets its own context.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), encrypt,
                                 nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::expected<Bytes, Error> aead_encrypt(const Secret<kKeyLength>& key, std::uint64_t nonce,
                                         ByteSpan ad, ByteSpan plaintext) {
  auto ctx = cipher_context(key, nonce, 1);
  if (!ctx) return std::unexpected(Error::Crypto);
  // Room for the ciphertext, which is as long as the plaintext, followed by the tag.
  Bytes out(plaintext.size() + kTagLength);
  int len = 0;
  if (!run_cipher(ctx.get(), ad, plaintext, out.data()) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(Error::Crypto);
  }
  return out;
}

std::expected<Bytes, Error> aead_decrypt(const Secret<kKeyLength>& key, std::uint64_t nonce,
                                         ByteSpan ad, ByteSpan ciphertext) {
  // Checked first so that splitting off the body and tag below never underflows.
  if (ciphertext.size() < kTagLength) return std::unexpected(Error::Decrypt);
  auto ctx = cipher_context(key, nonce, 0);
  if (!ctx) return std::unexpected(Error::Crypto);
  const ByteSpan body = ciphertext.first(ciphertext.size() - kTagLength);
  std::array<std::uint8_t, kTagLength> tag{};
  std::copy(ciphertext.end() - kTagLength, ciphertext.end(), tag.begin());
  Bytes out(body.size());
  int len = 0;
  // The expected tag must be set before Final, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                          tag.data()) != 1 ||
      !run_cipher(ctx.get(), ad, body, out.data()) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + out.size(), &len) != 1) {
    // The cipher has already written the plaintext of a forged message: do not leave it.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error::Decrypt);
  }
  return out;
}

// Feeding the parts into one digest context avoids building a joined buffer; they are hashed in
// the order given.
std::expected<SymmetricState::Hash, Error> hash(std::initializer_list<ByteSpan> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2b512(), nullptr) != 1) {
    return std::unexpected(Error::Crypto);
  }
  for (ByteSpan part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return std::unexpected(Error::Crypto);
    }
  }
  SymmetricState::Hash out{};
  unsigned int len = 0;
  // len must come back as 64, the BLAKE2b-512 digest length.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(Error::Crypto);
  }
  return out;
}

namespace {

// HMAC-BLAKE2b (RFC 2104 with BLAKE2b-512, block length 128) of the concatenated parts.
std::expected<ChainingKey, Error> hmac(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  EVP_MAC* mac = hmac_mac();
  if (!mac) return std::unexpected(Error::Crypto);
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  // A writable array because the parameter constructor takes char*; length 0 lets OpenSSL measure
  // the string.
  char digest[] = "BLAKE2B-512";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // Any key length is accepted; here it is always a 64-byte chaining or temporary key.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return std::unexpected(Error::Crypto);
  }
  for (ByteSpan part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
      return std::unexpected(Error::Crypto);
    }
  }
  ChainingKey out;
  std::size_t len = 0;
  // The output buffer holds 64 bytes, and any other reported length is treated as failure.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return std::unexpected(Error::Crypto);
  }
  return out;
}

}  // namespace

std::expected<std::pair<ChainingKey, ChainingKey>, Error> hkdf2(const ChainingKey& chaining_key,
                                                                ByteSpan input_key_material) {
  // temp = HMAC(ck, ikm), first = HMAC(temp, 0x01), second = HMAC(temp, first || 0x02).
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  auto temp_key = hmac(chaining_key.view(), {input_key_material});
  if (!temp_key) return std::unexpected(temp_key.error());
  auto first = hmac(temp_key->view(), {ByteSpan(&one, 1)});
  if (!first) return std::unexpected(first.error());
  auto second = hmac(temp_key->view(), {first->view(), ByteSpan(&two, 1)});
  if (!second) return std::unexpected(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

}  // namespace noise::detail
