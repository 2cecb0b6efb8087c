#pragma once

#include <async/timeout.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <type_traits>
#include <vector>

namespace async {

namespace asio = boost::asio;

// How many processors this process may run on (its CPU affinity, which `taskset` narrows),
// at least one.
unsigned available_processors();

// The async runtime: one io_context run by a pool of threads. Coroutines resume on any of them.
class Runtime {
 public:
  // threads 0: one per available processor.
  explicit Runtime(unsigned threads = 0);
  // Stops the scheduler and joins its threads; tasks still pending are destroyed unfinished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs main on the pool and waits for its value (or rethrows its exception). Must not be
  // called from one of the runtime's own threads. Like every task, main runs on a strand of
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
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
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
