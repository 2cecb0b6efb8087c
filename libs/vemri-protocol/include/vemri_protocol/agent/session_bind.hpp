#pragma once

#include <cstdint>
#include <span>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

namespace vemri_protocol::agent {

// The contents of a client's session-bind extension, read but not yet checked: the server's
// host key, the session identifier and the host key's signature over that identifier.
struct UnverifiedSessionBind {
  vemri_core::Bytes host_key;
  vemri_core::Bytes session_id;
  vemri_core::Bytes signature;
  bool is_forwarding = false;

  // Reads the extension contents after its name; the result owns copies of the fields.
  static vemri_core::Result<UnverifiedSessionBind> parse(std::span<const std::uint8_t> contents);
  friend bool operator==(const UnverifiedSessionBind&, const UnverifiedSessionBind&) = default;
};

}  // namespace vemri_protocol::agent
