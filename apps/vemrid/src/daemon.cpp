#include "vemrid/daemon.hpp"

#include <async/race.hpp>
#include <async/timeout.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "open_files.hpp"
#include "phone_choice.hpp"
#include "stop_signals.hpp"
#include "vemri_agent/identity.hpp"
#include "vemri_crypto/verify.hpp"
#include "vemrid/control.hpp"
#include "vemrid/metadata_cache.hpp"
#include "vemrid/paths.hpp"
#include "vemrid/state_dir.hpp"
#include "vemrid/stop_limits.hpp"

namespace vemrid {
namespace {

using vemri_agent::endpoint::unix::UnixSocketEndpoint;
using vemri_agent::identity::PairingRecord;
using vemri_agent::identity::WorkstationIdentityStore;

// Any failure, a malformed pairing.bin included, counts as not paired.
std::optional<PairingRecord> read_pairing() {
  const auto store = WorkstationIdentityStore::open(state_dir());
  if (!store) return std::nullopt;
  auto pairing = store->pairing();
  if (!pairing) return std::nullopt;
  return std::move(*pairing);
}

namespace asio = boost::asio;

asio::awaitable<void> serve_control(UnixSocketEndpoint endpoint, control::SharedState state,
                                    std::shared_ptr<InFlight> in_flight) {
  const auto error =
      co_await control::serve(std::move(endpoint), std::move(state), std::move(in_flight));
  // Aborted, the daemon is stopping: the channel did not fail.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  logging::warn(kLogTarget, "control channel stopped", {{"error", error.display()}});
}

// Without a control socket the daemon goes on serving SSH clients; only vemri-cli loses. The
// control accept task, to be aborted when the daemon stops (none without a control socket).
async::TaskHandle start_control(asio::any_io_executor executor, control::ControlState state,
                                std::shared_ptr<InFlight> in_flight) {
  auto endpoint = paths::bind_control_endpoint(executor);
  if (!endpoint) {
    logging::warn(kLogTarget, "control channel unavailable; vemri-cli will not work",
                  {{"error", endpoint.error().display()}});
    return {};
  }
  return async::spawn(executor,
                      serve_control(std::move(*endpoint),
                                    std::make_shared<const control::ControlState>(std::move(state)),
                                    std::move(in_flight)));
}

// Serves SSH clients until accepting fails (the accept error) or one of the signals arrives
// (none). On a signal the accept loop is cancelled and has dropped its endpoint, and with it the
// agent socket file, by the time this returns.
asio::awaitable<std::optional<vemri_core::Error>> serve_until_signalled(
    StopSignals& signals, UnixSocketEndpoint agent, PhoneChoice& choice,
    std::shared_ptr<InFlight> in_flight) {
  auto sessions = std::make_shared<vemri_agent::handler::LockedRegistry>();
  std::optional<vemri_core::Error> accept_error;
  const auto serving = [&]() -> asio::awaitable<void> {
    accept_error = co_await serve_agent(std::move(agent), std::string(kAgentEndpointLabel),
                                        choice.phone, sessions, in_flight);
  };
  if (co_await async::first_of(serving(), signals.wait()) == 0) co_return accept_error;
  co_return std::nullopt;
}

// Stops accepting control connections and searching for the phone, lets the requests in flight
// end meanwhile, then disconnects the phone, each within its limit; the agent accept loop has
// ended already.
asio::awaitable<void> stop(async::TaskHandle control, std::shared_ptr<InFlight> in_flight,
                           PhoneChoice& choice) {
  using namespace asio::experimental::awaitable_operators;
  control.abort();
  const auto requests = [&]() -> asio::awaitable<void> {
    if (!co_await in_flight->ended_within(stop_limits::kRequests)) {
      logging::warn(kLogTarget, "stopping with requests still in flight",
                    {{"limit_secs", stop_limits::kRequests.count()}});
    }
  };
  co_await (choice.stop_searching() && requests());
  if (!co_await async::with_timeout(stop_limits::kDisconnect, choice.disconnect())) {
    logging::warn(kLogTarget, "gave up disconnecting the phone",
                  {{"limit_secs", stop_limits::kDisconnect.count()}});
  }
  logging::info(kLogTarget, "vemrid stopped");
}

}  // namespace

void announce(std::string_view address) {
  const std::string line = "export SSH_AUTH_SOCK=" + std::string(address) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<vemri_core::Status> run(Announce announce) {
  const auto executor = co_await asio::this_coro::executor;
  // Before anything else, so that a stop signal never finds the daemon without its handling.
  StopSignals signals(executor);
  raise_open_file_limit();
  // Creates the state directory and restricts it before anything else happens.
  if (auto store = WorkstationIdentityStore::open(state_dir()); !store) {
    co_return vemri_core::fail(std::move(store.error()));
  }
  auto agent = paths::bind_default_endpoint(executor);
  if (!agent) co_return vemri_core::fail(std::move(agent.error()));
  const std::string address = agent->advertised_address();
  logging::info(kLogTarget, "vemrid listening", {{"address", address}});
  announce(address);

  const auto pairing = read_pairing();
  std::shared_ptr<metadata_cache::MetadataCache> cache;
  if (auto store = WorkstationIdentityStore::open(state_dir()); store && pairing) {
    cache = std::make_shared<metadata_cache::MetadataCache>(state_dir(), std::move(*store));
  }
  vemri_core::Bytes signing_key = pairing ? pairing->metadata_signing_key : vemri_core::Bytes{};
  auto choice = choose_phone(executor, pairing, cache);

  auto in_flight = std::make_shared<InFlight>();
  auto control = start_control(executor,
                               {
                                   .agent_endpoint = address,
                                   .pageant = {},
                                   .devices = paired_devices(),
                                   .metadata_signing_key = std::move(signing_key),
                                   .phone = choice.phone,
                                   .connected = choice.connected,
                                   .cache = cache,
                               },
                               in_flight);

  auto accept_failure =
      co_await serve_until_signalled(signals, std::move(*agent), choice, in_flight);
  if (accept_failure) co_return vemri_core::fail(std::move(*accept_failure));
  co_await stop(std::move(control), std::move(in_flight), choice);
  co_return vemri_core::Status{};
}

asio::awaitable<void> serve_agent_connection(
    vemri_agent::endpoint::BoxedStream stream, std::string label,
    std::shared_ptr<vemri_agent::phone::PhoneClient> phone,
    std::shared_ptr<vemri_agent::handler::LockedRegistry> sessions,
    std::shared_ptr<InFlight> in_flight) {
  vemri_agent::handler::ConnectionHandler<vemri_crypto::verify::SshKeyVerifier> handler(
      std::move(phone), std::move(sessions), {}, vemri_crypto::verify::verify_agent_signature,
      vemri_agent::handler::kDefaultSignTimeout,
      [in_flight = std::move(in_flight)] { return in_flight->share(); });
  const auto ended = co_await handler.run(std::move(stream));
  if (!ended) {
    logging::debug(kLogTarget, "client connection ended",
                   {{"error", ended.error().display()}, {"endpoint", label}});
  }
}

}  // namespace vemrid
