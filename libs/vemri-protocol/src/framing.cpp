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
  if (started_ && offset_ == payload_.size()) return std::nullopt;
  const bool first = !started_;
  const std::size_t header = first ? kFirstHeader : kHeader;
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

Result<std::optional<Bytes>> Reassembler::accept(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeader) return fail(Error::malformed("frame shorter than its header"));
  sshkey::wire::Reader r(frame);
  const std::uint8_t flags = *r.u8();
  if (flags > (FIRST | LAST)) return fail(Error::malformed("frame has unknown flag bits"));
  const std::uint16_t id = *r.u16();

  if (flags & FIRST) {
    const auto total = r.u32();
    if (!total) return fail(Error::malformed("first fragment is missing its length"));
    if (*total > max_message_) {
      return fail(Error::protocol("declared message length exceeds the limit"));
    }
    const auto chunk = r.rest();
    if (chunk.size() > *total) return fail(Error::malformed("first fragment longer than declared"));
    partials_.erase(id);  // a new first frame restarts its id
    if (flags & LAST) {
      if (chunk.size() != *total) return fail(Error::malformed("single fragment length mismatch"));
      return Bytes(chunk.begin(), chunk.end());
    }
    if (partials_.size() >= max_in_flight_) {
      return fail(Error::protocol("too many messages in flight"));
    }
    Partial partial{.received = Bytes(chunk.begin(), chunk.end()), .total = *total};
    partials_.emplace(id, std::move(partial));
    return std::nullopt;
  }

  const auto held = partials_.find(id);
  if (held == partials_.end()) return fail(Error::protocol("continuation for an unknown message"));
  Partial& partial = held->second;
  const auto chunk = r.rest();
  if (partial.received.size() + chunk.size() > partial.total) {
    partials_.erase(held);
    return fail(Error::malformed("message longer than declared"));
  }
  partial.received.insert(partial.received.end(), chunk.begin(), chunk.end());
  if (!(flags & LAST)) return std::nullopt;

  Partial done = std::move(partial);
  partials_.erase(held);
  if (done.received.size() != done.total) {
    return fail(Error::malformed("final fragment length mismatch"));
  }
  return std::move(done.received);
}

}  // namespace vemri_protocol::framing
