#pragma once

#include <async/detail/handoff.hpp>
#include <async/timeout.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <type_traits>
#include <utility>

// State with one owner: it lives on one serial executor, and every operation on it runs there,
// so that nothing guards it with a lock.
namespace async {

namespace asio = boost::asio;

// The executor that owns state made near `near`: the runtime's loop that `near` runs on (one
// thread runs it, so the loop itself is serial, whatever strand `near` is), or else a new strand
// of `near`.
asio::any_io_executor owner_of(const asio::any_io_executor& near);

// Whether the calling thread runs the owner now: it runs a handler of the owner's loop, or of
// its strand. An executor of another kind (none that owner_of gives) cannot say, and counts as
// running.
bool runs_on(const asio::any_io_executor& owner);

namespace detail {
// Says on standard error where state with one owner was used off it, and aborts.
[[noreturn]] void off_owner(const char* file, int line);
}  // namespace detail

// Runs the operation on its owner and resumes the caller on the caller's own executor; at once,
// with no hand-off, when the caller runs on the owner already. Cancelling the caller cancels the
// operation, on the owner; a cancellation that gets there after the operation has ended is
// dropped.
template <typename T>
asio::awaitable<T> on_owner(const asio::any_io_executor& owner, asio::awaitable<T> operation) {
  // Named steps: g++ 12 mishandles a co_await inside a condition that guards another one.
  const auto caller = co_await asio::this_coro::executor;
  const bool here = caller == owner;
  if constexpr (std::is_void_v<T>) {
    if (here) {
      co_await std::move(operation);
    } else {
      co_await detail::cancellable_hand_off(owner, std::move(operation));
    }
  } else {
    if (here) co_return co_await std::move(operation);
    auto result =
        co_await detail::cancellable_hand_off(owner, detail::as_optional(std::move(operation)));
    co_return std::move(*result);
  }
}

}  // namespace async

// At each entry that must run on the owner: stops the process, saying where, when the caller does
// not run there. State with one owner used from another thread is a race that would otherwise
// pass unseen. Checked in builds with VEMRI_OWNER_CHECKS (the sanitizer build's, a Debug build's,
// or one configured with -DVEMRI_OWNER_CHECKS=ON); in the build users install it is nothing.
#ifdef VEMRI_OWNER_CHECKS
#define ASYNC_EXPECT_OWNER(owner) \
  (::async::runs_on(owner) ? static_cast<void>(0) : ::async::detail::off_owner(__FILE__, __LINE__))
#else
#define ASYNC_EXPECT_OWNER(owner) static_cast<void>(0)
#endif
