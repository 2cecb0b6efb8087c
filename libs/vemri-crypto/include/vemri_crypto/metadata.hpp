#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sshkey/wire.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// The phone's signed list of keys. The phone writes bundles; the workstation only checks and
// reads them, and uses nothing of a bundle that did not pass MetadataBundle::verify.
namespace vemri_crypto::metadata {

// Signed ahead of the bundle body so that a signature made for another purpose with the same
// key can never pass as a bundle. The phone uses the same 17 octets.
inline constexpr std::string_view kContextLabel = "vemri-metadata-v1";
static_assert(kContextLabel.size() == 17);

inline constexpr std::size_t kSignatureSize = 64;

struct MetadataRecord {
  vemri_core::Bytes public_key;  // the SSH public key blob, not parsed here
  std::string name;              // valid UTF-8
  vemri_core::KeyAlgorithm algorithm;
  vemri_core::KeyState state = vemri_core::KeyState::Active;
  friend bool operator==(const MetadataRecord&, const MetadataRecord&) = default;
};

struct MetadataBundle {
  vemri_core::Bytes signing_key;  // 32 octets, equal to the pinned key
  std::uint64_t generation = 0;
  std::uint64_t timestamp = 0;          // Unix seconds, as the phone stated it
  std::vector<MetadataRecord> records;  // in bundle order

  // Checks the signature against the pinned key, then parses the records. Pure: no state, no
  // clock; generation and timestamp are not judged here.
  static vemri_core::Result<MetadataBundle> verify(std::span<const std::uint8_t> bundle,
                                                   std::span<const std::uint8_t> pinned_key);
  friend bool operator==(const MetadataBundle&, const MetadataBundle&) = default;
};

// One string field as bytes; any failure is "truncated metadata field".
vemri_core::Result<vemri_core::Bytes> read_bytes(sshkey::wire::Reader& reader);
// One string field that must be UTF-8 ("metadata is not utf-8").
vemri_core::Result<std::string> read_string(sshkey::wire::Reader& reader);

}  // namespace vemri_crypto::metadata
