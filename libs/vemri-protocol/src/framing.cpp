/*
 * Splits outgoing messages into link-sized frames and reassembles incoming ones. Fragmenter walks
 * an owned payload with an offset: a first frame with a 7-octet header, then continuations with a
 * 3-octet header until the offset reaches the end. Reassembler counts each frame with a valid
 * header as one tick of a frame clock. Each frame first ages out stale orphans and partials. It
 * then extends the partial of its id, waits as an orphan, or starts a partial that takes in its
 * waiting orphans. The last chunk is held apart so it lands at the end whatever its arrival order.
 */
#include "vemri_protocol/framing.hpp"

#include <algorithm>

#include "sshkey/wire.hpp"

namespace vemri_protocol::framing {

using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;

namespace {

constexpr std::size_t kAttHeader = 3;
constexpr std::size_t kMinFragment = 8;
constexpr std::size_t kMaxFragment = 512;
constexpr std::size_t kFirstHeader = 7;  // flags, message id, total length
constexpr std::size_t kHeader = 3;       // flags, message id

}  // namespace

std::size_t fragment_size_for_mtu(std::size_t mtu) {
  // MTU 23 gives 20; MTU 517 gives 514, clamped to 512; an MTU of 2 or less gives 0, clamped to 8.
  const std::size_t room = mtu < kAttHeader ? 0 : mtu - kAttHeader;
  return std::clamp(room, kMinFragment, kMaxFragment);
}

Result<Fragmenter> Fragmenter::create(std::uint16_t message_id, Bytes payload,
                                      std::size_t fragment_size) {
  if (fragment_size < kMinFragment) {
    return fail(Error::protocol("fragment size below the ATT minimum"));
  }
  return Fragmenter(message_id, std::move(payload), fragment_size);
}

std::optional<Bytes> Fragmenter::next() {
  // An empty payload still yields one frame, flagged FIRST|LAST with length 0, because the first
  // call runs before started_ is set.
  if (started_ && offset_ == payload_.size()) return std::nullopt;
  const bool first = !started_;
  const std::size_t header = first ? kFirstHeader : kHeader;
  // A size of at least 8 leaves every frame room for an octet of payload. For example, 30 octets
  // at size 20 give a first chunk of 13 (20 − 7), then a LAST chunk of 17 (20 − 3).
  const std::size_t chunk = std::min(fragment_size_ - header, payload_.size() - offset_);
  const bool last = offset_ + chunk == payload_.size();

  Bytes frame;
  frame.reserve(header + chunk);
  frame.push_back(static_cast<std::uint8_t>((first ? FIRST : 0) | (last ? LAST : 0)));
  frame.push_back(static_cast<std::uint8_t>(message_id_ >> 8));
  frame.push_back(static_cast<std::uint8_t>(message_id_));
  if (first) {
    // The total length travels as a u32; messages are far below that on this link.
    const auto total = static_cast<std::uint32_t>(payload_.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(total >> shift));
    }
  }
  const auto begin = payload_.begin() + static_cast<std::ptrdiff_t>(offset_);
  frame.insert(frame.end(), begin, begin + static_cast<std::ptrdiff_t>(chunk));
  offset_ += chunk;
  started_ = true;
  return frame;
}

Result<std::optional<Assembled>> Reassembler::accept(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeader) return fail(Error::malformed("frame shorter than its header"));
  sshkey::wire::Reader r(frame);
  // The size check above guarantees that the flags and id reads succeed.
  const std::uint8_t flags = *r.u8();
  if (flags > (FIRST | LAST)) return fail(Error::malformed("frame has unknown flag bits"));
  const std::uint16_t id = *r.u16();
  // Only frames with a valid header advance the clock that ages orphans and partials.
  ++frames_;
  forget_stale();

  if (!(flags & FIRST)) {
    const auto held = partials_.find(id);
    if (held == partials_.end()) {
      // Its first frame may still be on its way.
      if (orphans_.size() >= kOrphanFrames) orphans_.erase(orphans_.begin());
      const auto chunk = r.rest();
      orphans_.push_back({id, (flags & LAST) != 0, Bytes(chunk.begin(), chunk.end()), frames_});
      return std::nullopt;
    }
    return add(held, (flags & LAST) != 0, r.rest());
  }

  const auto total = r.u32();
  if (!total) return fail(Error::malformed("first fragment is missing its length"));
  if (*total > max_message_) {
    return fail(Error::protocol("declared message length exceeds the limit"));
  }
  const auto chunk = r.rest();
  if (chunk.size() > *total) return fail(Error::malformed("first fragment longer than declared"));
  // A resent first frame discards any partial of its id; orphans of the id stay held.
  partials_.erase(id);  // a new first frame restarts its id
  if (flags & LAST) {
    if (chunk.size() != *total) return fail(Error::malformed("single fragment length mismatch"));
    // A single FIRST|LAST frame completes at once, without making room or taking orphans.
    return Assembled{id, Bytes(chunk.begin(), chunk.end()), {chunk.size()}};
  }
  // Making room happens only for a message that will stay partial.
  make_room();
  Partial partial{.received = Bytes(chunk.begin(), chunk.end()),
                  .chunks = {chunk.size()},
                  .last = std::nullopt,
                  .total = *total,
                  .seen = frames_};
  auto started = partials_.emplace(id, std::move(partial)).first;

  // The continuations that overtook it, in the order they came.
  std::vector<Orphan> early;
  std::erase_if(orphans_, [&](Orphan& orphan) {
    if (orphan.id != id) return false;
    early.push_back(std::move(orphan));
    return true;
  });
  // Orphans replay in arrival order. If one completes or fails the message, that result returns at
  // once, and the rest of early is dropped because it has already left orphans_.
  for (const auto& orphan : early) {
    auto added = add(started, orphan.last, orphan.chunk);
    if (!added || *added) return added;
  }
  return std::nullopt;
}

Result<std::optional<Assembled>> Reassembler::add(std::map<std::uint16_t, Partial>::iterator held,
                                                  bool last, std::span<const std::uint8_t> chunk) {
  Partial& partial = held->second;
  // The octets the message would hold with this chunk, counting a held last chunk.
  const std::size_t after =
      partial.received.size() + (partial.last ? partial.last->size() : 0) + chunk.size();
  // Overrunning the declared total, or a second last frame, drops the whole partial.
  if (after > partial.total || (last && partial.last)) {
    partials_.erase(held);
    return fail(Error::malformed("message longer than declared"));
  }
  partial.seen = frames_;
  if (last) {
    partial.last.emplace(chunk.begin(), chunk.end());
  } else {
    partial.received.insert(partial.received.end(), chunk.begin(), chunk.end());
    partial.chunks.push_back(chunk.size());
  }
  // The message completes only when a last chunk is held and the total is met. Take total 30 with
  // a first chunk of 13: a last of 10 makes 23 and waits, then a middle of 7 makes 30, giving
  // chunks [13, 7, 10].
  if (!partial.last || after != partial.total) return std::nullopt;

  Assembled done{held->first, std::move(partial.received), std::move(partial.chunks)};
  done.bytes.insert(done.bytes.end(), partial.last->begin(), partial.last->end());
  done.chunks.push_back(partial.last->size());
  partials_.erase(held);
  return done;
}

void Reassembler::forget_stale() {
  // An orphan that arrived at frame 10 is dropped at frame 27, where 17 exceeds 16; partials are
  // measured from their latest frame against stale_after_.
  std::erase_if(orphans_,
                [&](const Orphan& orphan) { return frames_ - orphan.arrived > kOrphanWindow; });
  std::erase_if(partials_,
                [&](const auto& held) { return frames_ - held.second.seen > stale_after_; });
}

void Reassembler::make_room() {
  // Below max_in_flight_ nothing is evicted; at the limit the partial whose latest frame is oldest
  // goes, however close it is to complete.
  if (partials_.empty() || partials_.size() < max_in_flight_) return;
  partials_.erase(
      std::ranges::min_element(partials_, {}, [](const auto& held) { return held.second.seen; }));
}

bool Reassembler::holds(std::uint16_t id) const {
  // Waiting orphans count too, so an id whose first frame has not arrived is reported as held.
  return partials_.contains(id) ||
         std::ranges::any_of(orphans_, [&](const Orphan& orphan) { return orphan.id == id; });
}

}  // namespace vemri_protocol::framing
