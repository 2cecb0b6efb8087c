#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// Message bodies of the OpenSSH agent protocol: the type octet followed by its payload. The
// 32-bit length frame around a body belongs to the connection handler.
namespace vemri_protocol::agent {

// A request read from an SSH client.
struct AgentRequest {
  struct RequestIdentities {
    friend bool operator==(const RequestIdentities&, const RequestIdentities&) = default;
  };
  struct Sign {
    vemri_core::Bytes key_blob;
    vemri_core::Bytes data;
    std::uint32_t flags = 0;
    friend bool operator==(const Sign&, const Sign&) = default;
  };
  struct Extension {
    std::string name;
    vemri_core::Bytes contents;  // everything after the name, unparsed
    friend bool operator==(const Extension&, const Extension&) = default;
  };
  // A message type that the agent does not serve; not an error.
  struct Unsupported {
    std::uint8_t message_type = 0;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };

  std::variant<RequestIdentities, Sign, Extension, Unsupported> value;

  static vemri_core::Result<AgentRequest> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

// One key offered to SSH clients.
struct Identity {
  vemri_core::Bytes key_blob;
  std::string comment;
};

// An answer to write to an SSH client.
struct AgentResponse {
  struct IdentitiesAnswer {
    std::vector<Identity> identities;
  };
  struct SignResponse {
    vemri_core::Bytes signature;
  };
  struct Failure {};
  struct Success {};
  struct ExtensionFailure {};

  std::variant<IdentitiesAnswer, SignResponse, Failure, Success, ExtensionFailure> value;

  // The message body (type octet, then payload), without the length frame.
  static vemri_core::Result<vemri_core::Bytes> encode(const AgentResponse& response);
};

}  // namespace vemri_protocol::agent
