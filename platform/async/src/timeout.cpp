/*
 * Void forms of the timeout helpers: a void operation is wrapped to yield a monostate, so the
 * generic with_timeout can hold its result.
 */
#include <async/timeout.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace async {

namespace {

asio::awaitable<std::monostate> as_value(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}

}  // namespace

asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> op) {
  co_return (co_await with_timeout(limit, as_value(std::move(op)))).has_value();
}

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // If the caller is cancelled, the wait ends with operation_aborted.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace async
