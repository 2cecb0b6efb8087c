#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

namespace vemri_protocol::agent {

// The fields of an SSH user-authentication request (publickey or publickey-hostbound) that a
// client asks the agent to sign, as far as session binding needs them.
struct SigningPayload {
  vemri_core::Bytes session_id;
  std::string username;
  std::string service;
  std::string algorithm;
  std::optional<vemri_core::Bytes> host_key;  // only for the hostbound method

  // None when the data is not a user-authentication request of the recognised shape; an error
  // when it is, but a field is unacceptable.
  static vemri_core::Result<std::optional<SigningPayload>> parse(
      std::span<const std::uint8_t> data);
  friend bool operator==(const SigningPayload&, const SigningPayload&) = default;
};

}  // namespace vemri_protocol::agent
