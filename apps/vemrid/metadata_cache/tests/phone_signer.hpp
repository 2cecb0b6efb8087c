/*
 * Test helper that plays the phone. Each instance generates a fresh Ed25519 key with OpenSSL and
 * builds signed metadata bundles in the wire format, so tests can make bundles for any generation,
 * timestamp and record list, or from a different phone. Construction throws if key generation
 * fails, and bundle throws if signing fails.
 */
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sshkey/wire.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/metadata.hpp"

namespace vemrid::testing {

using vemri_core::Bytes;

// The phone's side of the bundle format: an Ed25519 metadata signing key that signs bundles.
class PhoneSigner {
 public:
  PhoneSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    key_.reset(raw);
    // An Ed25519 public key is 32 bytes; OpenSSL takes size as the buffer length and writes back
    // the length used.
    std::size_t size = 32;
    public_key_.resize(size);
    EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size);
  }

  const Bytes& public_key() const { return public_key_; }

  struct Record {
    std::string name;
    std::uint8_t state;  // 1 Active, 0 Deleted, as on the wire
  };

  // Layout: the public key as a string, then generation, timestamp and record count. Each record
  // follows as blob, name, two fixed u32 values and the state byte, and the raw 64-byte signature
  // comes last.
  Bytes bundle(std::uint64_t generation, std::uint64_t timestamp,
               const std::vector<Record>& records = {{"laptop", 1}}) const {
    sshkey::wire::Writer body;
    EXPECT_TRUE(body.string(public_key_));
    body.u64(generation).u64(timestamp).u32(static_cast<std::uint32_t>(records.size()));
    for (const auto& record : records) {
      EXPECT_TRUE(body.string(std::string_view("ssh-ed25519 blob of " + record.name)));
      EXPECT_TRUE(body.string(record.name));
      body.u32(2).u32(256).u8(record.state);
    }
    // The signed message is the context label followed by the body; only the body and the
    // signature go into the bundle.
    Bytes message(vemri_crypto::metadata::kContextLabel.begin(),
                  vemri_crypto::metadata::kContextLabel.end());
    message.insert(message.end(), body.bytes().begin(), body.bytes().end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(64);
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    body.raw(signature);
    return body.take();
  }

 private:
  // Owns the key through EVP_PKEY_free, so the key is released with the signer.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  Bytes public_key_;
};

}  // namespace vemrid::testing
