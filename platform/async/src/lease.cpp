/*
 * Moves and releases leases: release_ runs at most once per state, because unlock moves state_ out
 * before it calls release_.
 */
#include <async/detail/lease.hpp>
#include <utility>

namespace async::detail {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void Lease::unlock() noexcept {
  if (auto state = std::move(state_)) release_(*state);
}

}  // namespace async::detail
