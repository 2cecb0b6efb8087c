/*
 * Records which receive nonces are taken: next_ is the lowest untaken nonce, and bit i of ahead_
 * marks next_ + 1 + i.
 */
#include "noise/replay_window.hpp"

namespace noise {

bool ReplayWindow::fresh(std::uint64_t nonce) const {
  if (nonce < next_ || nonce - next_ > kSpan) return false;
  return nonce == next_ || ((ahead_ >> (nonce - next_ - 1)) & 1) == 0;
}

void ReplayWindow::take(std::uint64_t nonce) {
  if (!fresh(nonce)) return;
  if (nonce != next_) {
    ahead_ |= std::uint64_t{1} << (nonce - next_ - 1);
    return;
  }
  // With bit 0 set, take(0) from next_ 0 ends at next_ 2.
  for (bool taken = true; taken;) {
    ++next_;
    taken = (ahead_ & 1) != 0;
    ahead_ >>= 1;
  }
}

}  // namespace noise
