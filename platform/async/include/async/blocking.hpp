#pragma once

#include <async/detail/handoff.hpp>
#include <async/detail/workers.hpp>
#include <async/timeout.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <type_traits>
#include <utility>

namespace async {

namespace asio = boost::asio;

// Runs a call that blocks until another process answers (a bus that may hang, a terminal) on
// the runtime's thread for blocking calls, one call at a time, and resumes the caller on its
// own executor when the call has returned: the workers' loops, and all they serve, go on
// meanwhile. The call cannot be cancelled; a caller that is aborted waits until it returns.
// Outside a runtime the call runs in place.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F call) {
  using T = std::invoke_result_t<F&>;
  const auto near = co_await asio::this_coro::executor;
  const auto pool = detail::blocking_executor(near);
  if (!pool) co_return call();
  auto run = [](F call) -> asio::awaitable<T> { co_return call(); };
  co_return std::move(*co_await asio::co_spawn(*pool, detail::as_optional(run(std::move(call))),
                                               detail::uncancellable()));
}

}  // namespace async
