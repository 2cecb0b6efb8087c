/*
 * Chooses the serial executor that owns state near a given executor, and checks that code runs on
 * it. A runtime's loop owns itself; anything else gets a new strand.
 */
#include <async/detail/workers.hpp>
#include <async/owner.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>

namespace async {

asio::any_io_executor owner_of(const asio::any_io_executor& near) {
  if (detail::workers_of(near)) {
    // Only a runtime's loops are enlisted, and each of them is an io_context.
    return static_cast<asio::io_context&>(near.context()).get_executor();
  }
  // Each call makes a new strand, so two calls on the same executor give different owners.
  return asio::make_strand(near);
}

bool runs_on(const asio::any_io_executor& owner) {
  if (const auto* loop = owner.target<asio::io_context::executor_type>())
    return loop->running_in_this_thread();
  if (const auto* strand = owner.target<asio::strand<asio::any_io_executor>>())
    return strand->running_in_this_thread();
  if (const auto* strand = owner.target<asio::strand<asio::io_context::executor_type>>())
    return strand->running_in_this_thread();
  // Executors of any other type are not checked and always pass.
  return true;
}

void detail::off_owner(const char* file, int line) {
  std::fprintf(stderr, "%s:%d: state with one owner used off its owner\n", file, line);
  std::abort();
}

}  // namespace async
