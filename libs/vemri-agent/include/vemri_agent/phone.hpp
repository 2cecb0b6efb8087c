#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemri_core/error.hpp"
#include "vemri_core/ids.hpp"
#include "vemri_core/metadata.hpp"

// The one interface through which the daemon reaches the phone.
namespace vemri_agent::phone {

using vemri_core::Bytes;
using vemri_core::Result;

// What the agent handler asks the phone to sign.
struct SignRequest {
  vemri_core::KeyId key_id;  // for logs only; not sent to the phone
  Bytes public_key;
  Bytes data;
  // The raw contents of the last session-bind extension accepted on the requesting
  // connection; absent (not empty) when the connection has none.
  std::optional<Bytes> session_bind;
  vemri_core::SignatureAlgorithm algorithm = vemri_core::SignatureAlgorithm::SshEd25519;
};

// The phone's answer to an authorization-window request.
struct WindowGrant {
  std::string description;
  std::uint64_t expires = 0;  // exactly as the phone gave it
};

// The phone's answer to a key-generation request.
struct GeneratedKeyInfo {
  Bytes public_key;
  std::string name;
  vemri_core::KeyAlgorithm algorithm;
};

// Implementations accept concurrent calls from any number of tasks; the first two operations
// are required, the other four have defaults that answer at once.
class PhoneClient {
 public:
  virtual ~PhoneClient() = default;

  virtual boost::asio::awaitable<Result<std::vector<vemri_core::KeyMetadata>>>
  list_identities() = 0;
  virtual boost::asio::awaitable<Result<Bytes>> sign(SignRequest request) = 0;

  // Default: fails with "phone unavailable".
  virtual boost::asio::awaitable<Result<WindowGrant>> authorize_window(std::uint32_t duration);
  // Default: fails with "phone unavailable".
  virtual boost::asio::awaitable<Result<GeneratedKeyInfo>> generate_key(std::string_view key_type,
                                                                        std::uint32_t bits,
                                                                        std::string_view name);
  // Default: fails with "phone unavailable".
  virtual boost::asio::awaitable<Result<Bytes>> fetch_metadata();
  // Default: succeeds with no window.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> active_window();
};

}  // namespace vemri_agent::phone
