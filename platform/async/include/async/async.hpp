#pragma once

// Asynchronous primitives on Boost.Asio coroutines for a multi-threaded io_context: an async
// mutex, a reader-writer lock, a notifier with one stored permit, a one-shot channel, time
// limits, sleeping and abortable detached tasks. Every primitive may be used from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace async {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Fair (first come, first served) async mutex. Cancelling a waiting lock() removes the waiter.
class Mutex {
 public:
  class Guard;  // RAII: unlocks when destroyed; movable
  Mutex();
  asio::awaitable<Guard> lock();
  // ...
};

// Async reader-writer lock: many readers or one writer.
class RwLock {
 public:
  class ReadGuard;
  class WriteGuard;
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
};

// Wakes one waiter; a notify() with nobody waiting stores one permit (at most one) that the
// next wait() consumes at once.
class Notifier {
 public:
  void notify();
  asio::awaitable<void> wait();
};

// A one-shot channel: the receiver learns either the one value or that the sender was
// destroyed without sending.
template <typename T>
struct OneShot {
  class Sender;    // send(T): delivers; returns false when the receiver is gone
  class Receiver;  // asio::awaitable<std::optional<T>> recv()
  static std::pair<Sender, Receiver> make();
};

// Runs op with a time limit; none when the limit passed first (op is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(Duration limit, asio::awaitable<T> op);
asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> op);  // false: timed out

asio::awaitable<void> sleep(Duration d);

// A detached task that can be aborted (its cancellation signal is emitted; the coroutine ends
// at its next suspension point). Destroying the handle does not abort the task.
class TaskHandle {
 public:
  void abort();
  bool finished() const;
};
TaskHandle spawn(asio::any_io_executor ex, asio::awaitable<void> task);

}  // namespace async
