#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace async {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

namespace detail {

// Lets operations whose results have no empty state run where Asio needs one.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::in_place, std::move(value));
}

}  // namespace detail

// Runs op with a time limit. None when the limit passed first: op is then cancelled and awaited
// until it has ended, and whatever it produced meanwhile is dropped (a Guard so dropped
// unlocks). An exception that op ends with before the limit is rethrown. When the caller is
// cancelled while it waits (its task aborted), both are cancelled and it fails with
// operation_aborted rather than reporting a time-out.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(Duration limit, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, detail::as_optional(std::move(op)), asio::deferred),
                  timer.async_wait(asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, failure, value, timer_error] = co_await std::move(race);
  if (order[0] == 1) {
    // A timer that did not expire was cancelled from outside: the caller itself is being
    // cancelled (its task aborted), which is not a time-out.
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return std::nullopt;
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

// False when the limit passed first (op is then cancelled and awaited until it has ended).
asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> op);

asio::awaitable<void> sleep(Duration d);

}  // namespace async
