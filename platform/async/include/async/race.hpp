#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

namespace async {

namespace asio = boost::asio;

// Runs both operations and completes with the index (0 or 1) of the first to end; the other
// is then cancelled and awaited until it has ended. An exception the first one ends with is
// rethrown (the caller's own cancellation, which ends both); the cancellation of the other one
// is not an error.
asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b);

}  // namespace async
