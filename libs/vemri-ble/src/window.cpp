#include "window.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace vemri_ble::window {

using vemri_core::Bytes;
using vemri_protocol::framing::Assembled;

namespace {

// An order of the middle frames: the places, as they arrived, of the chunks to put in a row.
using Order = std::vector<std::size_t>;

// Offers the orders of `middles` middle frames nearest the one they arrived in, nearest first,
// until `offered` returns true: each frame moved one place on or back, then two places, and so
// on (a frame sent over another bearer comes behind or ahead of those around it; moving a frame
// one place back is the same order as moving the one before it one place on), then two
// neighbouring pairs swapped.
void offer_nearest_orders(std::size_t middles, const std::function<bool(const Order&)>& offered) {
  Order order(middles);
  const auto moved = [&](std::size_t from, std::size_t to) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto at = [&](std::size_t place) {
      return order.begin() + static_cast<std::ptrdiff_t>(place);
    };
    if (from < to) std::rotate(at(from), at(from + 1), at(to + 1));
    if (to < from) std::rotate(at(to), at(from), at(from + 1));
    return offered(order);
  };
  for (std::size_t distance = 1; distance < middles; ++distance) {
    for (std::size_t from = 0; from < middles; ++from) {
      if (from + distance < middles && moved(from, from + distance)) return;
      if (distance > 1 && from >= distance && moved(from, from - distance)) return;
    }
  }
  for (std::size_t first = 0; first + 3 < middles; ++first) {
    for (std::size_t second = first + 2; second + 1 < middles; ++second) {
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::swap(order[first], order[first + 1]);
      std::swap(order[second], order[second + 1]);
      if (offered(order)) return;
    }
  }
}

// The answer's bytes with its middle chunks in this order.
Bytes in_order(const Assembled& answer, const std::vector<std::size_t>& offsets,
               const Order& order) {
  Bytes bytes;
  bytes.reserve(answer.bytes.size());
  const auto at = [&](std::size_t offset) {
    return answer.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  };
  bytes.insert(bytes.end(), answer.bytes.begin(), at(answer.chunks.front()));
  for (const std::size_t middle : order) {
    bytes.insert(bytes.end(), at(offsets[middle]), at(offsets[middle] + answer.chunks[middle + 1]));
  }
  bytes.insert(bytes.end(), at(answer.bytes.size() - answer.chunks.back()), answer.bytes.end());
  return bytes;
}

}  // namespace

Opened open(vemri_crypto::link::SecureLink& link, const Assembled& answer,
            std::uint64_t due_before) {
  const auto nonces = link.receive_nonces(std::min(due_before, kNoncesAhead));
  Opened opened{.plaintext =
                    vemri_core::fail(vemri_core::Error::protocol("link is not established"))};
  // One attempt; true once the answer has opened.
  const auto attempt = [&](std::uint64_t nonce, std::span<const std::uint8_t> bytes) {
    ++opened.opens;
    auto plaintext = link.open_at(nonce, bytes);
    if (!plaintext && opened.opens > 1) return false;
    opened.plaintext = std::move(plaintext);
    opened.ahead = nonce - nonces.front();
    return opened.plaintext.has_value();
  };
  for (const auto nonce : nonces) {
    if (attempt(nonce, answer.bytes)) return opened;
  }
  // At most one middle frame: there is no other order.
  if (answer.chunks.size() < 4) return opened;
  const std::size_t middles = answer.chunks.size() - 2;
  std::vector<std::size_t> offsets;  // of each middle chunk in the bytes as they arrived
  for (std::size_t i = 0, offset = answer.chunks.front(); i < middles; ++i) {
    offsets.push_back(offset);
    offset += answer.chunks[i + 1];
  }
  // The expected nonce's answer is the likeliest to have lost its order: each nonce in turn,
  // while the budget lasts.
  for (const auto nonce : nonces) {
    offer_nearest_orders(middles, [&](const Order& order) {
      return opened.opens == kOpenBudget || attempt(nonce, in_order(answer, offsets, order));
    });
    if (opened.plaintext) {
      opened.reordered = true;
      return opened;
    }
    if (opened.opens == kOpenBudget) break;
  }
  return opened;
}

}  // namespace vemri_ble::window
