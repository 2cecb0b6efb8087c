#pragma once

#include <async/task.hpp>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "vemri_agent/endpoint/endpoint.hpp"
#include "vemri_agent/phone.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_ipc/control.hpp"
#include "vemrid/in_flight.hpp"
#include "vemrid/metadata_cache.hpp"

// The server of the control socket: one framed request and at most one framed response per
// connection, answered from the daemon's state, the verified metadata cache and the phone.
namespace vemrid::control {

inline constexpr std::string_view kLogTarget = "vemrid::control";

// Built once at start-up and shared read-only by the accept loop and every connection.
struct ControlState {
  std::string agent_endpoint;
  std::string pageant;  // empty: there is no second agent endpoint here
  std::vector<vemri_ipc::DeviceRecord> devices;
  vemri_core::Bytes metadata_signing_key;  // empty when not paired
  std::shared_ptr<vemri_agent::phone::PhoneClient> phone;
  // The link flag: set by the reconnecting link while a link is up; only read here.
  std::shared_ptr<std::atomic<bool>> connected;
  // Present exactly when the workstation is paired.
  std::shared_ptr<metadata_cache::MetadataCache> cache;
};

using SharedState = std::shared_ptr<const ControlState>;

// Serves one connection: reads one request, answers it, closes. Never fails. The request holds
// a share of in_flight from the moment it has been read until its answer has been written.
boost::asio::awaitable<void> serve_one(vemri_agent::endpoint::BoxedStream stream, SharedState state,
                                       std::shared_ptr<InFlight> in_flight);

// Accepts connections until accepting fails; each is served concurrently in a task of its own
// (serve_one). The endpoint is dropped (removing its socket file) before the accept error is
// returned.
template <vemri_agent::endpoint::AgentEndpoint Endpoint>
boost::asio::awaitable<vemri_core::Error> serve(Endpoint endpoint, SharedState state,
                                                std::shared_ptr<InFlight> in_flight) {
  logging::info(kLogTarget, "control channel listening",
                {{"address", std::string(endpoint.advertised_address())}});
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await endpoint.accept(executor);
    if (!accepted) {
      { const Endpoint dropped = std::move(endpoint); }
      co_return std::move(accepted.error());
    }
    logging::debug(kLogTarget, "control client connected", {{"peer", accepted->peer}});
    async::spawn(executor, serve_one(std::move(accepted->stream), state, in_flight));
  }
}

boost::asio::awaitable<vemri_ipc::ControlResponse> handle(SharedState state,
                                                          vemri_ipc::ControlRequest request);

boost::asio::awaitable<vemri_ipc::ControlResponse::Status> status(SharedState state);
// No phone call and no freshness check.
vemri_ipc::ControlResponse::Glance glance(const ControlState& state);
// The active keys of the verified cached bundle; none without a cache or a loadable bundle.
// Key records carry comments as the agent lists them, without control characters.
std::optional<std::vector<vemri_ipc::KeyRecord>> cached_keys(const ControlState& state);

// "ssh-ed25519", or "ssh-rsa" with the bit size ("ssh-rsa 4096"), as key records show it.
std::string algorithm_text(vemri_core::KeyAlgorithm algorithm);
vemri_ipc::KeyRecord record(const vemri_core::KeyMetadata& key);
// "ssh-ed25519" or "ssh-rsa", the padded base64 of the blob and, when not empty, the comment.
std::string line_for(vemri_core::KeyAlgorithm algorithm, std::span<const std::uint8_t> blob,
                     std::string_view comment);
std::string authorized_keys_line(const vemri_core::KeyMetadata& key);

// After a generated key: fetches the phone's metadata into the cache. Outcomes are only logged.
boost::asio::awaitable<void> refresh_metadata(SharedState state);

}  // namespace vemrid::control

namespace vemrid {

// The paired phone as a device record, read from the state directory; empty when unpaired or
// when the pairing cannot be read.
std::vector<vemri_ipc::DeviceRecord> paired_devices();

}  // namespace vemrid
