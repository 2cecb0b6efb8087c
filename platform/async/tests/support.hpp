#pragma once

#include <async/async.hpp>
#include <functional>

namespace async_test {

namespace asio = boost::asio;

using Body = std::function<asio::awaitable<void>()>;
using Ended = async::OneShot<int>::Receiver;

// Starts body as a task; the receiver learns when the task has ended, however it ended (its
// sender lives in the task's frame).
inline Ended start(asio::any_io_executor ex, Body body, async::TaskHandle* handle = nullptr) {
  auto [done, ended] = async::OneShot<int>::make();
  auto task = [](Body body, async::OneShot<int>::Sender done) -> asio::awaitable<void> {
    co_await body();
    done.send(0);
  };
  auto spawned = async::spawn(ex, task(std::move(body), std::move(done)));
  if (handle) *handle = spawned;
  return std::move(ended);
}

}  // namespace async_test
