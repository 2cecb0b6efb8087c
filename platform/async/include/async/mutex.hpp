#pragma once

#include <async/detail/lease.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace async {

namespace asio = boost::asio;

// Fair async mutex: waiters get the lock in the order they asked for it. Unlocking hands the
// lock straight to the first waiter, which resumes through its own executor. A lock() cancelled
// while it waits leaves the queue; if the lock was granted at that very moment, the Guard the
// operation produced unlocks it again when it is dropped, so the lock never leaks.
class Mutex {
 public:
  // RAII ownership of the lock; unlocks when destroyed. Movable; empty when default-made.
  class Guard : public detail::Lease {
   public:
    using Lease::Lease;
  };

  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock if it is free and nobody waits for it, else none.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::WaitState> state_;
};

}  // namespace async
