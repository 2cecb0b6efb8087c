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

  void stop();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::shared_ptr<detail::Workers> workers_;
  std::vector<std::thread> threads_;
};

// Builds a runtime, runs main to completion on it and returns main's value; then stops the
// runtime (destroying tasks still pending) and joins its threads.
template <typename T>
T block_on(asio::awaitable<T> main, unsigned threads = 0) {
  Runtime runtime(threads);
  return runtime.block_on(std::move(main));
}

}  // namespace async
