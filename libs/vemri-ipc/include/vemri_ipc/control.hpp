/*
 * Declares the control protocol's request and response messages as variants, one small struct per
 * kind, each with defaulted equality. Each message turns itself into a text record with encode. A
 * static decode reads a record back and returns a ControlError when the text is malformed. The
 * record is framed separately before it travels. KeyRecord and DeviceRecord are the rows of the
 * Keys and Devices responses.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemri_ipc/error.hpp"

// The requests of the command-line client and the daemon's responses, with their text records.
namespace vemri_ipc {

// Every field, state included, travels as free text, so decode accepts any state word.
struct KeyRecord {
  std::string name;
  std::string algorithm;
  std::string fingerprint;
  std::string comment;
  std::string state;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

// On the wire revoked is written as "revoked" or "active"; decoding treats any word other than
// exactly "active" as revoked.
struct DeviceRecord {
  std::string name;
  std::string fingerprint;
  bool revoked = false;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct ControlRequest {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Glance {
    friend bool operator==(const Glance&, const Glance&) = default;
  };
  struct Keys {
    friend bool operator==(const Keys&, const Keys&) = default;
  };
  struct GetPub {
    std::string name;
    friend bool operator==(const GetPub&, const GetPub&) = default;
  };
  struct Devices {
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  // The duration is sent as decimal text, and decode rejects anything parse_number<std::uint32_t>
  // refuses, such as "-5" or a value above 4294967295.
  struct Authorize {
    std::uint32_t duration = 0;  // minutes
    friend bool operator==(const Authorize&, const Authorize&) = default;
  };
  struct Generate {
    std::string key_type;
    std::uint32_t bits = 0;
    std::string name;
    friend bool operator==(const Generate&, const Generate&) = default;
  };

  // The alternative held picks the kind word that encode writes first; a default-constructed
  // request holds Status.
  std::variant<Status, Glance, Keys, GetPub, Devices, Authorize, Generate> value;

  std::string encode() const;
  static ControlResult<ControlRequest> decode(std::string_view text);
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

struct ControlResponse {
  struct Status {
    std::string agent_endpoint;
    std::string phone;
    std::string metadata;
    std::string window;   // empty when no window is active
    std::string pageant;  // empty when there is no second agent endpoint
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Glance {
    // These travel as the words "paired"/"unpaired" and "connected"/"disconnected"; decode sets
    // them true only for exactly "paired" and "connected", so any other word reads as false.
    bool paired = false;
    bool connected = false;
    std::uint32_t keys = 0;
    friend bool operator==(const Glance&, const Glance&) = default;
  };
  struct Keys {
    std::vector<KeyRecord> keys;
    friend bool operator==(const Keys&, const Keys&) = default;
  };
  struct PubKey {
    std::string line;
    friend bool operator==(const PubKey&, const PubKey&) = default;
  };
  struct Devices {
    std::vector<DeviceRecord> devices;
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  struct Authorized {
    std::uint64_t expires = 0;  // as the phone gave it
    std::string description;
    friend bool operator==(const Authorized&, const Authorized&) = default;
  };
  struct Generated {
    std::string line;
    std::string fingerprint;
    std::string name;
    friend bool operator==(const Generated&, const Generated&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  // A default-constructed response holds Status with every field empty.
  std::variant<Status, Glance, Keys, PubKey, Devices, Authorized, Generated, Error> value;

  // Never fails; the size limit applies when the text is framed.
  std::string encode() const;
  static ControlResult<ControlResponse> decode(std::string_view text);
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

}  // namespace vemri_ipc
