#include "vemrid/daemon.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "open_files.hpp"
#include "phone_choice.hpp"
#include "vemri_agent/identity.hpp"
#include "vemri_crypto/verify.hpp"
#include "vemrid/control.hpp"
#include "vemrid/metadata_cache.hpp"
#include "vemrid/paths.hpp"
#include "vemrid/state_dir.hpp"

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

boost::asio::awaitable<void> serve_control(UnixSocketEndpoint endpoint,
                                           control::SharedState state) {
  const auto error = co_await control::serve(std::move(endpoint), std::move(state));
  logging::warn(kLogTarget, "control channel stopped", {{"error", error.display()}});
}

// Without a control socket the daemon goes on serving SSH clients; only vemri-cli loses.
void start_control(boost::asio::any_io_executor executor, control::ControlState state) {
  auto endpoint = paths::bind_control_endpoint(executor);
  if (!endpoint) {
    logging::warn(kLogTarget, "control channel unavailable; vemri-cli will not work",
                  {{"error", endpoint.error().display()}});
    return;
  }
  async::spawn(executor,
               serve_control(std::move(*endpoint),
                             std::make_shared<const control::ControlState>(std::move(state))));
}

}  // namespace

void announce(std::string_view address) {
  const std::string line = "export SSH_AUTH_SOCK=" + std::string(address) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

boost::asio::awaitable<vemri_core::Error> run(Announce announce) {
  raise_open_file_limit();
  // Creates the state directory and restricts it before anything else happens.
  if (auto store = WorkstationIdentityStore::open(state_dir()); !store) {
    co_return std::move(store.error());
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto agent = paths::bind_default_endpoint(executor);
  if (!agent) co_return std::move(agent.error());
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

  start_control(executor, {
                              .agent_endpoint = address,
                              .pageant = {},
                              .devices = paired_devices(),
                              .metadata_signing_key = std::move(signing_key),
                              .phone = choice.phone,
                              .connected = choice.connected,
                              .cache = cache,
                          });

  auto sessions = std::make_shared<vemri_agent::handler::LockedRegistry>();
  std::string label(kAgentEndpointLabel);
  co_return co_await serve_agent(std::move(*agent), std::move(label), std::move(choice.phone),
                                 std::move(sessions));
}

boost::asio::awaitable<void> serve_agent_connection(
    vemri_agent::endpoint::BoxedStream stream, std::string label,
    std::shared_ptr<vemri_agent::phone::PhoneClient> phone,
    std::shared_ptr<vemri_agent::handler::LockedRegistry> sessions) {
  vemri_agent::handler::ConnectionHandler<vemri_crypto::verify::SshKeyVerifier> handler(
      std::move(phone), std::move(sessions), {}, vemri_crypto::verify::verify_agent_signature,
      vemri_agent::handler::kDefaultSignTimeout);
  const auto ended = co_await handler.run(std::move(stream));
  if (!ended) {
    logging::debug(kLogTarget, "client connection ended",
                   {{"error", ended.error().display()}, {"endpoint", label}});
  }
}

}  // namespace vemrid
