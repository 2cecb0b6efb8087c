#pragma once

#include <async/detail/lease.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace async {

namespace asio = boost::asio;

// Async reader-writer lock: many readers or one writer, granted in strict FIFO order. Readers
// that follow each other in the queue are let in together; a reader that arrives while a writer
// waits queues behind that writer, so neither side starves. Cancellation works as for Mutex.
class RwLock {
 public:
  class ReadGuard : public detail::Lease {
   public:
    using Lease::Lease;
  };
  class WriteGuard : public detail::Lease {
   public:
    using Lease::Lease;
  };

  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

 private:
  std::shared_ptr<detail::WaitState> state_;
};

}  // namespace async
