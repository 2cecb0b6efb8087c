#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/metadata.hpp"

// The phone's side of the signed metadata bundle, for tests that check, seed or feed bundles.
namespace vemri_crypto::testing {

using vemri_core::Bytes;

// A fresh Ed25519 metadata signing key that signs bundles as the phone does.
class PhoneSigner {
 public:
  PhoneSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    std::size_t size = 32;
    public_key_.resize(size);
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size) != 1) {
      ADD_FAILURE() << "Ed25519 key generation failed";
    }
  }

  const Bytes& public_key() const { return public_key_; }

  // The body followed by the signature over the label and the body.
  Bytes seal(const Bytes& body, std::string_view label = metadata::kContextLabel) const {
    Bytes message(label.begin(), label.end());
    message.insert(message.end(), body.begin(), body.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(metadata::kSignatureSize);
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
      ADD_FAILURE() << "Ed25519 signing failed";
    }
    Bytes out = body;
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
  }

  // A complete signed bundle of these records, named by this signer's key.
  Bytes bundle(std::uint64_t generation, std::uint64_t timestamp,
               const std::vector<metadata::MetadataRecord>& records) const {
    sshkey::testing::Msg body;
    body.str(public_key_).u64(generation).u64(timestamp);
    body.u32(static_cast<std::uint32_t>(records.size()));
    for (const auto& record : records) {
      const bool rsa = record.algorithm.is_rsa();
      body.str(record.public_key).str(record.name);
      body.u32(rsa ? 1 : 2).u32(rsa ? record.algorithm.bits : 256);
      body.u8(record.state == vemri_core::KeyState::Active ? 1 : 0);
    }
    return seal(body);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  Bytes public_key_;
};

}  // namespace vemri_crypto::testing
