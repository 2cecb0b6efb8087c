#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// Cuts one message into frames that fit the Bluetooth LE link and puts received frames back
// together. A frame is flags (u8), message id (u16), on a first frame the total message length
// (u32), then a chunk of the message; integers are big-endian.
namespace vemri_protocol::framing {

inline constexpr std::uint8_t FIRST = 0x01;
inline constexpr std::uint8_t LAST = 0x02;

// The message id of the frames of a request, and of its answer: the request id modulo 65536.
constexpr std::uint16_t message_id_for(std::uint64_t request_id) {
  return static_cast<std::uint16_t>(request_id % 65536);
}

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

// A message put together from its frames: the first frame's chunk first, the last frame's
// chunk last and the chunks in between in the order they arrived (all of the same size, the
// fragment size less the header: a reader that can tell the right order, as a sealed message
// opens only in its own, may try others).
struct Assembled {
  std::uint16_t id = 0;  // the message id of its frames
  vemri_core::Bytes bytes;
  std::vector<std::size_t> chunks;  // the size of each frame's chunk, in the order of `bytes`
};

// Reassembles messages from received frames, several at once, kept apart by message id.
//
// Frames need not arrive in the order they were sent. bluetoothd spreads the ATT PDUs of one
// link over its enhanced ATT bearers, and under load the PDUs of one message arrive out of
// order: a continuation before its first frame, the last frame before a middle one. A message
// is complete once its last frame and all its declared octets are in; a continuation whose
// first frame has not come yet is held for the next kOrphanWindow frames.
//
// Memory is bounded: max_in_flight partial messages of at most max_message octets each, and
// kOrphanFrames held continuations. A partial message whose frames stopped coming (one was
// lost, or it was never meant to finish) blocks nothing: one that has had no frame of its own
// in the stale_after frames since its latest is forgotten, and a first frame that finds
// max_in_flight partial messages held takes the place of the one longest without a frame.
class Reassembler {
 public:
  // Continuations held without their first frame, at most.
  static constexpr std::size_t kOrphanFrames = 8;
  // A held continuation waits this many later frames for its first one.
  static constexpr std::size_t kOrphanWindow = 16;

  Reassembler(std::size_t max_message, std::size_t max_in_flight,
              std::size_t stale_after = kOrphanWindow)
      : max_message_(max_message), max_in_flight_(max_in_flight), stale_after_(stale_after) {}

  // A completed message, none while a message is still partial (or a continuation waits for
  // its first frame), or an error for a refused frame (which never touches partial messages
  // of other ids).
  vemri_core::Result<std::optional<Assembled>> accept(std::span<const std::uint8_t> frame);

  std::size_t in_flight() const { return partials_.size(); }
  // Whether no frame is held: no partial message and no continuation waiting for its first.
  bool idle() const { return partials_.empty() && orphans_.empty(); }
  // Whether frames of this id are held: a partial message, or continuations of none yet.
  bool holds(std::uint16_t id) const;

 private:
  struct Partial {
    vemri_core::Bytes received;       // the first chunk, then the middle chunks
    std::vector<std::size_t> chunks;  // their sizes
    std::optional<vemri_core::Bytes> last;
    std::size_t total = 0;
    std::size_t seen = 0;  // the frame count when its latest frame arrived
  };
  struct Orphan {
    std::uint16_t id;
    bool last;
    vemri_core::Bytes chunk;
    std::size_t arrived;  // the frame count when it arrived
  };

  // Adds one continuation to a partial message; the message once it is complete.
  vemri_core::Result<std::optional<Assembled>> add(std::map<std::uint16_t, Partial>::iterator held,
                                                   bool last, std::span<const std::uint8_t> chunk);
  void forget_stale();
  // Room for one more partial message, made by forgetting the quietest when none is left.
  void make_room();

  std::map<std::uint16_t, Partial> partials_;
  std::vector<Orphan> orphans_;
  std::size_t frames_ = 0;
  std::size_t max_message_;
  std::size_t max_in_flight_;
  std::size_t stale_after_;
};

}  // namespace vemri_protocol::framing
