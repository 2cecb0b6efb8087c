#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace async {
class Runtime;
}

namespace async::detail {

namespace asio = boost::asio;

// The loops of one runtime, one per worker, how many placed tasks each one runs, and the
// thread for blocking calls.
struct Workers {
  explicit Workers(std::vector<asio::io_context*> loops)
      : loops(std::move(loops)), placed(new std::atomic<std::size_t>[this->loops.size()]()) {}

  // The executor of the thread for blocking calls, started by the first call; none when no
  // thread can be started.
  std::optional<asio::thread_pool::executor_type> blocking_executor();
  // Waits until the blocking call under way, if any, has returned.
  void join_blocking();

  // Renews the threads of the runtime's workers (Runtime::renew) unless the runtime has
  // stopped. Blocks until done: called on the thread for blocking calls, never on a loop's.
  void renew();
  // The runtime renew() works on, from its start until it stops (none then); attaching none
  // waits for a renewal under way.
  void attach(Runtime* runtime);

  std::vector<asio::io_context*> loops;
  std::unique_ptr<std::atomic<std::size_t>[]> placed;

 private:
  std::mutex blocking_mutex_;
  std::optional<asio::thread_pool> blocking_;
  std::mutex runtime_mutex_;
  Runtime* runtime_ = nullptr;
};

// The workers of the runtime whose loop `near` runs on; none outside a runtime.
std::shared_ptr<Workers> workers_of(const asio::any_io_executor& near);

// The executor itself when it runs on a loop of a runtime, which one thread runs, so that
// whatever runs there runs one at a time; otherwise a new strand of it.
asio::any_io_executor serial(asio::any_io_executor executor);

// The executor for blocking calls of the runtime whose loop `near` runs on; none outside a
// runtime, or when its thread cannot be started.
std::optional<asio::thread_pool::executor_type> blocking_executor(
    const asio::any_io_executor& near);

// Makes the runtime's workers known to one of its loops, so that they are found from any
// executor of that loop.
void enlist(asio::io_context& loop, std::shared_ptr<Workers> workers);

}  // namespace async::detail
