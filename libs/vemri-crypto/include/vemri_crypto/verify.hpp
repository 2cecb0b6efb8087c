#pragma once

#include <cstdint>
#include <span>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_protocol/agent/binding.hpp"

// Signature checks over SSH wire-format public keys and signatures. Nothing here logs; every
// failure is the returned error.
namespace vemri_crypto::verify {

// Checks the server host key's signature over the session identifier of a session binding.
// Holds no state; copies are interchangeable.
class SshKeyVerifier final : public vemri_protocol::agent::HostKeyVerifier {
 public:
  vemri_core::Status verify_host_key_signature(
      std::span<const std::uint8_t> host_key, std::span<const std::uint8_t> session_id,
      std::span<const std::uint8_t> signature) const override;
};

// Checks a signature the phone returned before it reaches the SSH client: the key the client
// asked to use, the algorithm the phone was asked for, the exact bytes to be signed, and the
// phone's signature blob. A request for RSA with SHA-1 is refused before anything is parsed.
vemri_core::Status verify_agent_signature(std::span<const std::uint8_t> key_blob,
                                          vemri_core::SignatureAlgorithm requested,
                                          std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> signature);

}  // namespace vemri_crypto::verify
