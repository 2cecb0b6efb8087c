#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace async::detail {

namespace asio = boost::asio;

// The loops of one runtime, one per worker, and how many placed tasks each one runs.
struct Workers {
  explicit Workers(std::vector<asio::io_context*> loops)
      : loops(std::move(loops)), placed(new std::atomic<std::size_t>[this->loops.size()]()) {}

  std::vector<asio::io_context*> loops;
  std::unique_ptr<std::atomic<std::size_t>[]> placed;
};

// The executor itself when it runs on a loop of a runtime, which one thread runs, so that
// whatever runs there runs one at a time; otherwise a new strand of it.
asio::any_io_executor serial(asio::any_io_executor executor);

// Makes the runtime's workers known to one of its loops, so that place() finds them from any
// executor of that loop.
void enlist(asio::io_context& loop, std::shared_ptr<Workers> workers);

}  // namespace async::detail
