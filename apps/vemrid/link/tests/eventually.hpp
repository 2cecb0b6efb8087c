#pragma once

#include <async/timeout.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace vemrid::link::testing {

// Polls until the condition holds; false when it still does not after the limit. Callers name
// the condition before awaiting: g++ 12 destroys a lambda temporary inside co_await twice.
template <typename Condition>
boost::asio::awaitable<bool> eventually(const Condition& condition,
                                        std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await async::sleep(5ms);
  }
  co_return true;
}

}  // namespace vemrid::link::testing
