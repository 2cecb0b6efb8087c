#pragma once

#include <memory>

namespace async::detail {

class WaitState;

// Ownership of something acquired from a primitive (a lock, a read share); giving it back hands
// it to the next waiter. Movable; an empty lease (default or moved-from) holds nothing.
class Lease {
 public:
  using Release = void (*)(WaitState&);

  Lease() = default;
  Lease(std::shared_ptr<WaitState> state, Release release) noexcept
      : state_(std::move(state)), release_(release) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { unlock(); }

  // Gives it back early; afterwards the lease is empty.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<WaitState> state_;
  Release release_ = nullptr;
};

}  // namespace async::detail
