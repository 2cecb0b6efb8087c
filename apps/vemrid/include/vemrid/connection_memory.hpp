#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace vemrid {

// Counts the agent connections being served. Once the last connection of a burst of at least
// kBurst has ended and none has come for kQuiet, the daemon hands the memory the burst left
// behind back to the system: the runtime renews its worker threads (async::renew_workers), each
// of which kept a cache of the blocks it freed, and then the C library gives back the pages it
// holds free (malloc_trim). What a thousand clients at once freed lies between blocks still in
// use, in those caches and in each thread's heap; malloc alone returns only the free end of a
// heap.
class ConnectionMemory : public std::enable_shared_from_this<ConnectionMemory> {
 public:
  static constexpr std::size_t kBurst = 64;
  // Long enough that the clients of one burst, which come and go over a while, count as one;
  // short enough that the memory is back soon after.
  static constexpr std::chrono::milliseconds kQuiet{300};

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

  // The quiet is timed and the memory handed back on near's loop (the accept loop's).
  explicit ConnectionMemory(const boost::asio::any_io_executor& near);

  Share enter();

 private:
  void leave();
  // On owner_, like everything below.
  void quiet_from_now();
  void quiet();
  static boost::asio::awaitable<void> hand_back(std::shared_ptr<ConnectionMemory> self);

  boost::asio::any_io_executor owner_;
  boost::asio::steady_timer quiet_;
  bool handing_back_ = false;
  std::atomic<std::size_t> live_ = 0;
  std::atomic<std::size_t> peak_ = 0;  // since the last hand-back
};

}  // namespace vemrid
