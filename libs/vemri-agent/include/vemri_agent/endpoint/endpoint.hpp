#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <concepts>
#include <memory>
#include <string>

#include "vemri_core/error.hpp"

// What the daemon's accept loops need of a listening endpoint and of one accepted connection.
namespace vemri_agent::endpoint {

// One accepted connection: an asynchronous byte stream (read, write, gather writes, shut down)
// that may move between threads. The only kind is the unix-domain stream of the runtime.
using AgentStream = boost::asio::local::stream_protocol::socket;
using BoxedStream = std::unique_ptr<AgentStream>;

// The same connection as a stream of the loop that `loop` runs on, so that its reads and writes
// complete where the task serving it runs; the stream itself when it belongs there already, or
// when the move cannot be made (it is then served from the loop it was accepted on). Only a
// stream with no operation pending may move.
BoxedStream move_to(BoxedStream stream, const boost::asio::any_io_executor& loop);

// An accepted connection with the text that describes its peer ("uid=1000 pid=4242").
struct Accepted {
  BoxedStream stream;
  std::string peer;
};

// A listening endpoint that hands out connections of the daemon's own user only. Used through
// templates (the agent and control accept loops), never through a table of operations.
template <typename E>
concept AgentEndpoint = requires(E& endpoint, const E& listening) {
  { endpoint.accept() } -> std::same_as<boost::asio::awaitable<vemri_core::Result<Accepted>>>;
  { listening.advertised_address() } -> std::convertible_to<std::string>;
};

}  // namespace vemri_agent::endpoint
