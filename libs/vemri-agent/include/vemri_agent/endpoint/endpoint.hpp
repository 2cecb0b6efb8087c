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

// An accepted connection with the text that describes its peer ("uid=1000 pid=4242").
struct Accepted {
  BoxedStream stream;
  std::string peer;
};

// A listening endpoint that hands out connections of the daemon's own user only, each as a
// stream of the loop it is accepted onto (`loop`, where the task that serves it is to run).
// Used through templates (the agent and control accept loops), never through a table of
// operations.
template <typename E>
concept AgentEndpoint = requires(E& endpoint, const E& listening,
                                 const boost::asio::any_io_executor& loop) {
  { endpoint.accept(loop) } -> std::same_as<boost::asio::awaitable<vemri_core::Result<Accepted>>>;
  { listening.advertised_address() } -> std::convertible_to<std::string>;
};

}  // namespace vemri_agent::endpoint
