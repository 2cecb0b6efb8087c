#pragma once

#include <cstddef>
#include <cstdint>

#include "noise/replay_window.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/link.hpp"
#include "vemri_protocol/framing.hpp"

// The receive window of the phone's sealed answers: each answer, once its frames are put
// together, is opened as it arrived under the next expected nonce and then under the few after
// it that answers still due may use, and only an answer that opens under none of them is tried
// with its middle frames in other orders, within one budget of opens.
//
// The phone seals one answer after another, each under the nonce after the one before. On the
// radio an answer sealed later can be complete before one sealed earlier (bluetoothd hands over
// the PDUs of its enhanced ATT bearers in whatever order it reads them), and the middle frames
// of one answer can come out of order. An answer that opens under a later nonce is taken at
// once, and its nonce is recorded (noise::ReplayWindow) until the earlier ones have come:
// nothing is held, no answer waits for another, and no nonce opens twice. An answer that opens
// nowhere within the budget cannot be told from a forged one, and ends the link.
namespace vemri_ble::window {

// The knobs of the window, each with why it has that value.
//
// Nonces after the expected one that an answer may be tried under as it arrived, at most (it is
// tried under as many as other answers are still due): an answer is overtaken only by answers
// whose frames all came while one of its own was held back, which the frame layer already
// allows to be 16 frames behind its place (Reassembler::kOrphanWindow). Each costs one open of
// an answer that overtook others or that opens nowhere, about 10 microseconds for a signature.
inline constexpr std::uint64_t kNoncesAhead = vemri_protocol::framing::Reassembler::kOrphanWindow;
// Open attempts one answer may cost in all, as it arrived and in other orders: the largest
// answer (64 KiB, about 60 microseconds an open) then costs about 4 ms. That is room for every
// order of four middle frames with one frame moved or two pairs swapped under five nonces, or
// for any of twelve middle frames moved up to three places under the expected nonce.
inline constexpr std::size_t kOpenBudget = 64;
// Frames a partial answer waits for its next frame before it is let go: as many as a
// continuation waits for its first (Reassembler::kOrphanWindow), as no frame comes further
// from its place. Counted in frames, not time: while the radio is quiet nothing goes stale.
inline constexpr std::size_t kStalePartialFrames =
    vemri_protocol::framing::Reassembler::kOrphanWindow;

static_assert(kNoncesAhead <= noise::ReplayWindow::kSpan, "the window records the nonces taken");
static_assert(kNoncesAhead + 1 <= kOpenBudget, "every nonce is tried as the answer arrived");

struct Opened {
  // The plaintext; else why the answer did not open as it arrived under the expected nonce.
  vemri_core::Result<vemri_core::Bytes> plaintext;
  std::uint64_t ahead = 0;  // how many nonces after the expected one it opened under
  std::size_t opens = 0;    // the attempts it took, at most kOpenBudget
  bool reordered = false;   // it opened with its middle frames in another order
};

// Opens the answer under the first nonce of the link's receiving direction that takes it,
// which the open takes: the expected one, or one of the `due_before` after it (the answers
// still due but this one; at most kNoncesAhead are tried).
Opened open(vemri_crypto::link::SecureLink& link, const vemri_protocol::framing::Assembled& answer,
            std::uint64_t due_before);

}  // namespace vemri_ble::window
