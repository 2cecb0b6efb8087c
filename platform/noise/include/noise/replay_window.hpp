#pragma once

#include <cstdint>

namespace noise {

// The nonces a receiver has taken, when transport messages may be opened out of the order they
// were sealed in (the framework's section 11.4: a recipient that opens a message under a nonce
// of its choosing must keep track of the nonces it has received, so that none is accepted
// twice). After wireguard-go's replay filter: every nonce below next() counts as taken, the
// kSpan nonces after it are recorded one by one, and a nonce further ahead cannot be taken
// until next() has come closer.
class ReplayWindow {
 public:
  // The nonces recorded after next(): the bits of one word.
  static constexpr std::uint64_t kSpan = 64;

  // The lowest nonce not yet taken: the receive counter.
  std::uint64_t next() const { return next_; }
  // Whether the nonce may be taken: not below next(), at most kSpan after it, not taken yet.
  bool fresh(std::uint64_t nonce) const;
  // Takes the nonce, which must be fresh (any other is left as it is). Taking next() moves it
  // past that nonce and past every one taken after it.
  void take(std::uint64_t nonce);

 private:
  std::uint64_t next_ = 0;
  std::uint64_t ahead_ = 0;  // bit i: nonce next_ + 1 + i has been taken
};

}  // namespace noise
