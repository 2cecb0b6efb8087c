#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// Cuts one message into frames that fit the Bluetooth LE link and puts received frames back
// together. A frame is flags (u8), message id (u16), on a first frame the total message length
// (u32), then a chunk of the message; integers are big-endian.
namespace vemri_protocol::framing {

inline constexpr std::uint8_t FIRST = 0x01;
inline constexpr std::uint8_t LAST = 0x02;

// The fragment size for a negotiated ATT MTU: the MTU less the 3-octet ATT header, kept
// between 8 and 512.
std::size_t fragment_size_for_mtu(std::size_t mtu);

// Produces the frames of one outgoing message, in order.
class Fragmenter {
 public:
  // A fragment size below 8 fails: it could not hold a first frame's header and a chunk.
  static vemri_core::Result<Fragmenter> create(std::uint16_t message_id, vemri_core::Bytes payload,
                                               std::size_t fragment_size);

  // The next frame, or none when the message is exhausted. An empty message gives one frame.
  std::optional<vemri_core::Bytes> next();

 private:
  Fragmenter(std::uint16_t message_id, vemri_core::Bytes payload, std::size_t fragment_size)
      : payload_(std::move(payload)), fragment_size_(fragment_size), message_id_(message_id) {}

  vemri_core::Bytes payload_;
  std::size_t offset_ = 0;
  std::size_t fragment_size_;
  std::uint16_t message_id_;
  bool started_ = false;
};

// Reassembles messages from received frames, several at once, kept apart by message id.
// Memory is bounded by max_in_flight partial messages of at most max_message octets each;
// partial messages never expire.
class Reassembler {
 public:
  Reassembler(std::size_t max_message, std::size_t max_in_flight)
      : max_message_(max_message), max_in_flight_(max_in_flight) {}

  // A completed message, none while a message is still partial, or an error for a refused
  // frame (which never touches partial messages of other ids).
  vemri_core::Result<std::optional<vemri_core::Bytes>> accept(std::span<const std::uint8_t> frame);

  std::size_t in_flight() const { return partials_.size(); }

 private:
  struct Partial {
    vemri_core::Bytes received;
    std::size_t total = 0;
  };

  std::map<std::uint16_t, Partial> partials_;
  std::size_t max_message_;
  std::size_t max_in_flight_;
};

}  // namespace vemri_protocol::framing
