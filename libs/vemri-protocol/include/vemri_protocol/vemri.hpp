#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sshkey/wire.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/ids.hpp"
#include "vemri_core/metadata.hpp"

// The request/response language between the daemon and the phone app. Every message is a type
// octet, a big-endian u64 request id and a body; the daemon writes requests and reads responses.
namespace vemri_protocol::vemri {

struct Request {
  struct ListIdentities {
    static constexpr std::uint8_t kType = 0x01;
  };
  struct SessionHandshake {
    static constexpr std::uint8_t kType = 0x0a;
    vemri_core::Bytes message;  // a Noise handshake message
  };
  struct PairingStatus {
    static constexpr std::uint8_t kType = 0x08;
  };
  struct PairingHandshake {
    static constexpr std::uint8_t kType = 0x06;
    vemri_core::Bytes message;  // a Noise handshake message
  };
  struct PairingConfirm {
    static constexpr std::uint8_t kType = 0x07;
    bool accepted = false;  // the user confirmed that the codes match
  };
  struct Sign {
    static constexpr std::uint8_t kType = 0x02;
    vemri_core::Bytes public_key;
    vemri_core::Bytes data;
    vemri_core::SignatureAlgorithm algorithm = vemri_core::SignatureAlgorithm::SshEd25519;
    vemri_core::Bytes session_bind;  // the connection's raw session-bind record, or empty
  };
  struct AuthorizeWindow {
    static constexpr std::uint8_t kType = 0x0b;
    std::uint32_t duration = 0;  // minutes, as the caller gave it
  };
  struct GenerateKey {
    static constexpr std::uint8_t kType = 0x0e;
    std::string key_type;
    std::uint32_t bits = 0;  // 0 when not given
    std::string name;
  };
  struct FetchMetadata {
    static constexpr std::uint8_t kType = 0x10;
  };
  struct ActiveWindow {
    static constexpr std::uint8_t kType = 0x0d;
  };

  using Value =
      std::variant<ListIdentities, SessionHandshake, PairingStatus, PairingHandshake,
                   PairingConfirm, Sign, AuthorizeWindow, GenerateKey, FetchMetadata, ActiveWindow>;

  vemri_core::RequestId request_id;
  Value value;

  static vemri_core::Result<vemri_core::Bytes> encode(const Request& request);
};

// One key of an identities response.
struct IdentityRecord {
  vemri_core::Bytes key_blob;
  std::string comment;
  vemri_core::KeyAlgorithm algorithm;  // from the wire's code and bit size
  friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;
};

struct Response {
  struct Identities {
    static constexpr std::uint8_t kType = 0x03;
    std::vector<IdentityRecord> identities;
    friend bool operator==(const Identities&, const Identities&) = default;
  };
  struct Signature {
    static constexpr std::uint8_t kType = 0x04;
    vemri_core::Bytes signature;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  struct SessionHandshake {
    static constexpr std::uint8_t kType = 0x0a;
    vemri_core::Bytes message;  // may be empty
    friend bool operator==(const SessionHandshake&, const SessionHandshake&) = default;
  };
  struct PairingState {
    static constexpr std::uint8_t kType = 0x09;
    bool scanned = false;
    bool stored = false;
    friend bool operator==(const PairingState&, const PairingState&) = default;
  };
  struct PairingHandshake {
    static constexpr std::uint8_t kType = 0x06;
    vemri_core::Bytes reply;  // empty when the phone has nothing more to send
    std::string text;
    vemri_core::Bytes signing_key;  // empty when not sent in this reply
    friend bool operator==(const PairingHandshake&, const PairingHandshake&) = default;
  };
  struct Window {
    static constexpr std::uint8_t kType = 0x0c;
    std::uint64_t expires = 0;  // as the phone gives it; 0 means no active window
    std::string description;
    friend bool operator==(const Window&, const Window&) = default;
  };
  struct GeneratedKey {
    static constexpr std::uint8_t kType = 0x0f;
    vemri_core::Bytes public_key;
    std::string name;
    vemri_core::KeyAlgorithm algorithm;  // from the wire's code and bit size
    friend bool operator==(const GeneratedKey&, const GeneratedKey&) = default;
  };
  struct Metadata {
    static constexpr std::uint8_t kType = 0x11;
    vemri_core::Bytes bundle;  // a signed metadata bundle
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };
  struct Refusal {
    static constexpr std::uint8_t kType = 0x05;
    std::string reason;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };

  using Value = std::variant<Identities, Signature, SessionHandshake, PairingState,
                             PairingHandshake, Window, GeneratedKey, Metadata, Refusal>;

  vemri_core::RequestId request_id;
  Value value;

  // Decodes one whole message; octets after the last body field are not examined.
  static vemri_core::Result<Response> decode(std::span<const std::uint8_t> message);
  friend bool operator==(const Response&, const Response&) = default;
};

// Field readers and writer shared by every message.
vemri_core::Result<vemri_core::Bytes> read_bytes(sshkey::wire::Reader& r);
vemri_core::Result<std::string> read_string(sshkey::wire::Reader& r);
vemri_core::Result<std::uint32_t> read_u32(sshkey::wire::Reader& r);
vemri_core::Status write_bytes(sshkey::wire::Writer& w, std::span<const std::uint8_t> bytes);

}  // namespace vemri_protocol::vemri
