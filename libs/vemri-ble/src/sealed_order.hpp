#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vemri_core/metadata.hpp"
#include "vemri_crypto/link.hpp"
#include "vemri_protocol/framing.hpp"

// The phone's sealed answers put back in the order the phone sealed them.
//
// The phone seals one answer after another, and each opens only with the receive nonce that
// follows the one before. On the radio the frames of two answers can interleave and one answer
// can be completed before another that was sealed first (bluetoothd hands over the PDUs of its
// bearers in whatever order they are read), and the frames of one answer can come out of order.
// A complete answer that does not open is therefore tried with its middle frames in the other
// orders they may have been sent in, and then held until an answer sealed before it has opened.
namespace vemri_ble::sealed_order {

using Clock = std::chrono::steady_clock;

class SealedOrder {
 public:
  // Held answers at most: as many as may be in flight on the frame layer.
  static constexpr std::size_t kHeld = 4;

  // Opens the answer, and after it every held one that opens then; the plaintexts in the order
  // they opened. An answer that does not open is held, from `now` on.
  std::vector<vemri_core::Bytes> take(vemri_crypto::link::SecureLink& link,
                                      vemri_protocol::framing::Assembled answer,
                                      Clock::time_point now);

  bool empty() const { return held_.empty(); }
  // The message ids of the held answers.
  std::vector<std::uint16_t> held_ids() const;
  // When the answer held longest arrived; only while one is held.
  Clock::time_point oldest() const { return held_.front().since; }
  // Why the answer held longest did not open; only while one is held.
  const vemri_core::Error& why() const { return held_.front().why; }
  // Whether more answers are held than could ever be waiting for an earlier one.
  bool overfull() const { return held_.size() > kHeld; }

 private:
  struct Held {
    vemri_protocol::framing::Assembled answer;
    Clock::time_point since;
    vemri_core::Error why;
  };

  std::vector<Held> held_;
};

// The answer's plaintext, in the order it arrived or in another order of its middle frames;
// when it opens in no order, why it did not open as it arrived.
vemri_core::Result<vemri_core::Bytes> open_in_any_order(
    vemri_crypto::link::SecureLink& link, const vemri_protocol::framing::Assembled& answer);

}  // namespace vemri_ble::sealed_order
