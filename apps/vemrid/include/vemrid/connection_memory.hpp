#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace vemrid {

// Counts the agent connections being served. When the last connection of a burst of at least
// kBurst ends, the C library hands the memory it holds free back to the system: what a
// thousand clients at once freed lies between blocks still in use, and malloc alone returns
// only the free end of its heap.
class ConnectionMemory : public std::enable_shared_from_this<ConnectionMemory> {
 public:
  static constexpr std::size_t kBurst = 64;

  // One connection's share, given back when it is destroyed. Movable.
  class Share {
   public:
    explicit Share(std::shared_ptr<ConnectionMemory> owner) : owner_(std::move(owner)) {}
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      if (owner_) owner_->leave();
    }

   private:
    std::shared_ptr<ConnectionMemory> owner_;
  };

  Share enter();

 private:
  void leave();

  std::atomic<std::size_t> live_ = 0;
  std::atomic<std::size_t> peak_ = 0;  // since the last hand-back
};

}  // namespace vemrid
