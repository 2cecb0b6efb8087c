/*
 * Races two coroutines and returns the index of the one that finished first; the parallel group
 * cancels the other.
 */
#include <async/race.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

namespace async {

asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto executor = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, std::move(a), asio::deferred),
                  asio::co_spawn(executor, std::move(b), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  auto [order, a_failure, b_failure] = co_await std::move(race);
  // Only the winner's exception is rethrown; whatever the cancelled loser ended with is dropped.
  if (auto failure = order[0] == 0 ? a_failure : b_failure) std::rethrow_exception(failure);
  co_return order[0];
}

}  // namespace async
