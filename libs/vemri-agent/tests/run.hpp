#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace vemri_agent::testing {

// Runs one coroutine on the io_context until it finishes (at most the given time) and gives
// its result. The context is restarted, so the same one can run several coroutines in turn.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op,
      std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine hung");
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return result.get();
}

}  // namespace vemri_agent::testing
