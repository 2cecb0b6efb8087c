#pragma once

#include <async/timeout.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace async {

namespace asio = boost::asio;

namespace detail {
struct Workers;
}

// How many processors this process may run on (its CPU affinity, which `taskset` narrows),
// at least one.
unsigned available_processors();

// Gives back what the worker threads of the caller's runtime keep once a burst of tasks is
// over: each loop goes on on a new thread, and the old one ends, handing back the cache of
// freed memory that the C library keeps for each thread (only a thread's end hands it back).
// Tasks go on on the same loops; each loop pauses only while its thread is changed. The threads
// are joined on the runtime's thread for blocking calls; the caller resumes on its own executor.
// The renewal cannot be cancelled: an aborted caller waits until it is done.
// Outside a runtime, or without a thread for blocking calls, it does nothing.
asio::awaitable<void> renew_workers();

// The async runtime: a pool of worker threads, each running a loop (an io_context) of its own.
// A task stays on the loop it was spawned on, so what it awaits resumes it on the thread it
// already runs on, without waking another; async::place() picks a loop for tasks that should
// spread over the workers.
class Runtime {
 public:
  // threads 0: one per available processor.
  explicit Runtime(unsigned threads = 0);
  // Stops the loops and joins their threads; tasks still pending are destroyed unfinished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's loop.
  asio::any_io_executor executor();

  // Runs main on the first worker and waits for its value (or rethrows its exception). Must not
  // be called from one of the runtime's own threads. Like every task, main runs on a strand of
  // its own: the time limits and races it awaits deliver their cancellations there, never
  // concurrently with the coroutine they cancel.
  template <typename T>
  T block_on(asio::awaitable<T> main) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(executor()), std::move(main), asio::use_future).get();
    } else {
      return std::move(*asio::co_spawn(asio::make_strand(executor()),
                                       detail::as_optional(std::move(main)), asio::use_future)
                            .get());
    }
  }

 private:
  class Loop;
  friend struct detail::Workers;

  // See renew_workers(). Called by the workers, on the thread for blocking calls.
  void renew();
  void stop();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::shared_ptr<detail::Workers> workers_;
};

// Builds a runtime, runs main to completion on it and returns main's value; then stops the
// runtime (destroying tasks still pending) and joins its threads.
template <typename T>
T block_on(asio::awaitable<T> main, unsigned threads = 0) {
  Runtime runtime(threads);
  return runtime.block_on(std::move(main));
}

}  // namespace async
