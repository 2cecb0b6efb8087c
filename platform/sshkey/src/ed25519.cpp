#include "sshkey/ed25519.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "openssl.hpp"
#include "sshkey/key.hpp"

namespace sshkey::ed25519 {
namespace {

struct CurveConstants {
  openssl::Bignum p, d;
};

CurveConstants make_curve_constants() {
  openssl::BnCtx ctx(BN_CTX_new());
  openssl::Bignum p(BN_new()), d(BN_new()), t(BN_new());
  if (!ctx || !p || !d || !t || !BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) ||
      !BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) ||
      !BN_mul_word(d.get(), 121665) || !BN_sub(d.get(), p.get(), d.get()) ||
      !BN_nnmod(d.get(), d.get(), p.get(), ctx.get()))
    throw std::bad_alloc();
  return CurveConstants{std::move(p), std::move(d)};
}

// p = 2^255 - 19 and d = -121665 / 121666 mod p, worked out once for the process: every
// signature check decompresses its key. None when memory ran out; the next call tries again.
const CurveConstants* curve_constants() {
  try {
    static const CurveConstants constants = make_curve_constants();
    return &constants;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// OpenSSL accepts any 32 octets as an Ed25519 public key and only fails later, at verification.
// Pinning a key that can never verify must be caught when it is learned, so decompression is
// decided here: y must be below p = 2^255 - 19, and x^2 = (y^2 - 1) / (d y^2 + 1) must have a
// root, where x = 0 allows only the sign bit 0 (RFC 8032 section 5.1.3).
bool decompresses(std::span<const std::uint8_t, kEd25519KeySize> key) {
  std::array<std::uint8_t, kEd25519KeySize> y_le{};
  std::copy(key.begin(), key.end(), y_le.begin());
  const bool x_sign = (y_le.back() & 0x80) != 0;
  y_le.back() &= 0x7F;

  const CurveConstants* curve = curve_constants();
  openssl::BnCtx ctx(BN_CTX_new());
  openssl::Bignum y(BN_lebin2bn(y_le.data(), y_le.size(), nullptr)), t(BN_new()), u(BN_new()),
      v(BN_new()), x2(BN_new()), exp(BN_new());
  if (!curve || !ctx || !y || !t || !u || !v || !x2 || !exp) return false;
  const BIGNUM* p = curve->p.get();
  const BIGNUM* d = curve->d.get();
  if (BN_cmp(y.get(), p) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1, x^2 = u / v (v is never 0 because -1/d is not a square).
  if (!BN_mod_sqr(t.get(), y.get(), p, ctx.get()) ||
      !BN_mod_sub(u.get(), t.get(), BN_value_one(), p, ctx.get()) ||
      !BN_mod_mul(v.get(), d, t.get(), p, ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), BN_value_one(), p, ctx.get()) ||
      !BN_mod_inverse(t.get(), v.get(), p, ctx.get()) ||
      !BN_mod_mul(x2.get(), u.get(), t.get(), p, ctx.get()))
    return false;
  if (BN_is_zero(x2.get())) return !x_sign;

  // Euler's criterion: x^2 has a root exactly when (x^2)^((p-1)/2) = 1.
  if (!BN_copy(exp.get(), p) || !BN_sub_word(exp.get(), 1) || !BN_rshift1(exp.get(), exp.get()) ||
      !BN_mod_exp(t.get(), x2.get(), exp.get(), p, ctx.get()))
    return false;
  return BN_is_one(t.get());
}

// Under a key of order 1, 2, 4 or 8 the signature R = identity, S = 0 verifies every message
// whose hash is a multiple of that order, and OpenSSL does not refuse such keys. The eight
// points have these five y coordinates (little-endian); the sign bit only picks x, and the
// non-canonical encodings of the same points never decompress.
constexpr std::array<std::array<std::uint8_t, kEd25519KeySize>, 5> kSmallOrderY = {{
    {0x01},  // the identity
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

bool has_small_order(std::span<const std::uint8_t, kEd25519KeySize> key) {
  std::array<std::uint8_t, kEd25519KeySize> y{};
  std::copy(key.begin(), key.end(), y.begin());
  y.back() &= 0x7F;
  return std::ranges::find(kSmallOrderY, y) != kSmallOrderY.end();
}

}  // namespace

bool is_valid_public_key(std::span<const std::uint8_t> key) {
  if (key.size() != kEd25519KeySize) return false;
  const std::span<const std::uint8_t, kEd25519KeySize> point(key.data(), key.size());
  return decompresses(point) && !has_small_order(point);
}

namespace {

// The last key verified with on this thread, already checked and imported: a client signs with
// the same few keys over and over, and checking a point and importing it cost about half as
// much as the verification itself.
struct ImportedKey {
  std::array<std::uint8_t, kEd25519KeySize> point{};
  openssl::Pkey pkey;
};

// None for a key that is not a valid public key (or when memory ran out).
EVP_PKEY* imported(std::span<const std::uint8_t> key) {
  thread_local ImportedKey last;
  if (last.pkey && std::ranges::equal(last.point, key)) return last.pkey.get();
  if (!is_valid_public_key(key)) return nullptr;
  openssl::Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return nullptr;
  std::ranges::copy(key, last.point.begin());
  last.pkey = std::move(pkey);
  return last.pkey.get();
}

}  // namespace

bool verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  EVP_PKEY* pkey = imported(key);
  return pkey && openssl::digest_verify(pkey, nullptr, message.data(), message.size(),
                                        signature.data(), signature.size());
}

}  // namespace sshkey::ed25519
