#pragma once

#include <async/placement.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "vemri_agent/endpoint/endpoint.hpp"
#include "vemri_agent/handler.hpp"
#include "vemri_agent/phone.hpp"
#include "vemri_core/error.hpp"
#include "vemrid/connection_memory.hpp"
#include "vemrid/in_flight.hpp"

// The daemon proper: start-up in a fixed order, then the agent accept loop for its whole life.
namespace vemrid {

inline constexpr std::string_view kLogTarget = "vemrid";
// The label of the agent endpoint in the events of its accept loop.
inline constexpr std::string_view kAgentEndpointLabel = "openssh";

// Takes the agent socket's advertised address; called exactly once by run().
using Announce = std::function<void(std::string_view address)>;

// Writes "export SSH_AUTH_SOCK=<address>" and a line feed to standard error.
void announce(std::string_view address);

// Binds the agent and control sockets, chooses the phone client and serves SSH clients until
// accepting on the agent socket fails or a stop signal (SIGTERM, SIGINT, SIGHUP) arrives. On a
// signal it stops accepting on both sockets (removing their files) and searching for the phone,
// lets the requests in flight end, disconnects the phone and succeeds, each step within its
// stop_limits. Otherwise the result is the error that ended start-up or the agent accept loop.
boost::asio::awaitable<vemri_core::Status> run(Announce announce);

// Serves one agent connection to its end (a task of its own per connection); each of its
// requests holds a share of in_flight while it is worked on.
boost::asio::awaitable<void> serve_agent_connection(
    vemri_agent::endpoint::BoxedStream stream, std::string label,
    std::shared_ptr<vemri_agent::phone::PhoneClient> phone,
    std::shared_ptr<vemri_agent::handler::LockedRegistry> sessions,
    std::shared_ptr<InFlight> in_flight);

// Accepts agent connections until accepting fails, each onto the worker async::place() picked
// for it and served there concurrently (serve_agent_connection). The endpoint is dropped
// (removing its socket file) before the error is returned. Cancelled (the daemon stopping), it
// ends the same way without logging a failure.
template <vemri_agent::endpoint::AgentEndpoint Endpoint>
boost::asio::awaitable<vemri_core::Error> serve_agent(
    Endpoint endpoint, std::string label, std::shared_ptr<vemri_agent::phone::PhoneClient> phone,
    std::shared_ptr<vemri_agent::handler::LockedRegistry> sessions,
    std::shared_ptr<InFlight> in_flight) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto memory = std::make_shared<ConnectionMemory>(executor);
  for (;;) {
    // Chosen before the connection arrives, so that it is accepted straight onto its loop; a
    // choice whose accept fails or is cancelled is given back as `where` goes. Chosen while the
    // client before may still be served: one client after another stays on this loop, the phone
    // link's, with no hand-off between threads for each call to the phone.
    auto where = async::place(executor, 1);
    auto accepted = co_await endpoint.accept(where.executor());
    if (!accepted) {
      // Cancelled, the daemon is stopping: nothing failed.
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() == boost::asio::cancellation_type::none) {
        logging::error(kLogTarget, "accept failed",
                       {{"error", accepted.error().display()}, {"endpoint", label}});
      }
      { const Endpoint dropped = std::move(endpoint); }
      co_return std::move(accepted.error());
    }
    logging::debug(kLogTarget, "client connected", {{"peer", accepted->peer}, {"endpoint", label}});
    async::spawn(
        std::move(where),
        async::holding(memory->enter(), serve_agent_connection(std::move(accepted->stream), label,
                                                               phone, sessions, in_flight)));
  }
}

}  // namespace vemrid
