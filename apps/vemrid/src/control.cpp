/*
 * Answers one framed control request per connection: serve_one reads and decodes it, handle picks
 * a helper by the request's variant alternative, and the encoded response is written back. Public
 * keys, the glance and, where possible, the key list come from the verified metadata cache, which
 * exists only when the workstation is paired. Status, authorizing and generating ask the phone,
 * and keys asks it when the cache is unusable. Generating refreshes the cache before it answers.
 */
#include "vemrid/control.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "text/text.hpp"
#include "vemri_crypto/fingerprint.hpp"
#include "vemri_ipc/stream.hpp"
#include "vemrid/metadata_refresh.hpp"

namespace vemrid::control {
namespace {

using metadata_cache::Freshness;
using metadata_cache::now_unix;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;

ControlResponse error_response(std::string message) {
  return {ControlResponse::Error{std::move(message)}};
}

// Every freshness message also carries the cache store's protection description.
std::string freshness_text(const metadata_cache::MetadataCache& cache, const Freshness& freshness) {
  return freshness.describe(cache.store().protection_description());
}

// The cache holds only active keys. Without a usable cache, the phone lists its identities and
// each one goes through record, whose state may read deleted.
boost::asio::awaitable<ControlResponse> keys(SharedState state) {
  if (auto cached = cached_keys(*state)) co_return ControlResponse{ControlResponse::Keys{*cached}};
  auto listed = co_await state->phone->list_identities();
  if (!listed) co_return error_response("cannot list identities: " + listed.error().display());
  ControlResponse::Keys response;
  for (const auto& key : *listed) response.keys.push_back(record(key));
  co_return ControlResponse{std::move(response)};
}

// The phone is never asked here. The request needs a paired workstation, fresh metadata, a bundle
// that loads with the signing key, and an Active record whose name matches exactly.
ControlResponse get_pub(const ControlState& state, const std::string& name) {
  if (!state.cache) {
    return error_response("this workstation is not paired, so no key metadata can be verified");
  }
  const auto freshness = state.cache->freshness(state.metadata_signing_key, now_unix());
  // Any kind other than Fresh is refused, and the message says what the freshness is instead.
  if (freshness.kind != Freshness::Kind::Fresh) {
    return error_response("cached Vemri key metadata is " +
                          freshness_text(*state.cache, freshness));
  }
  // load also takes the signing key and can still return nothing after the freshness check; that
  // case is reported as unverifiable.
  const auto bundle = state.cache->load(state.metadata_signing_key);
  if (!bundle) return error_response("the metadata cache could not be verified");
  const auto found = std::ranges::find_if(bundle->records, [&](const auto& r) {
    return r.state == vemri_core::KeyState::Active && r.name == name;
  });
  if (found == bundle->records.end()) {
    // The name was typed by whoever asked, and the message ends up on a terminal.
    return error_response("no active key named '" + text::printable(name) + "'");
  }
  return {ControlResponse::PubKey{line_for(found->algorithm, found->public_key, found->name)}};
}

// The duration goes to the phone unchanged; the reply carries the expiry and description the phone
// returns.
boost::asio::awaitable<ControlResponse> authorize(SharedState state, std::uint32_t duration) {
  auto grant = co_await state->phone->authorize_window(duration);
  if (!grant) co_return error_response("the phone did not authorize: " + grant.error().display());
  co_return ControlResponse{ControlResponse::Authorized{grant->expires, grant->description}};
}

boost::asio::awaitable<ControlResponse> generate(SharedState state,
                                                 ControlRequest::Generate request) {
  auto generated =
      co_await state->phone->generate_key(request.key_type, request.bits, request.name);
  if (!generated) {
    co_return error_response("the phone did not generate a key: " + generated.error().display());
  }
  // This is awaited before replying. Because refresh_metadata returns nothing, a failed refresh
  // never changes the reply.
  co_await refresh_metadata(state);
  // The public key line uses the generated key's name as its comment.
  co_return ControlResponse{ControlResponse::Generated{
      line_for(generated->algorithm, generated->public_key, generated->name),
      vemri_crypto::fingerprint::fingerprint_of(generated->public_key), generated->name}};
}

}  // namespace

// Handles exactly one request and then ends the task that owns the stream.
boost::asio::awaitable<void> serve_one(vemri_agent::endpoint::BoxedStream stream, SharedState state,
                                       std::shared_ptr<InFlight> in_flight) {
  // An unreadable frame is logged at debug level and gets no answer. The in-flight share is taken
  // only after the read, so a connection still waiting for its request is not counted as in
  // flight.
  auto text = co_await vemri_ipc::read_framed(*stream);
  if (!text) {
    logging::debug(kLogTarget, "control request unreadable", {{"error", text.error().text()}});
    co_return;
  }
  // Held until the answer has been written, the end of this task.
  const auto working = in_flight->share();
  // A request that fails to decode is still answered, with the decoder's error text.
  auto request = ControlRequest::decode(*text);
  ControlResponse response;
  if (request) {
    response = co_await handle(state, std::move(*request));
  } else {
    response = error_response(std::string(request.error().text()));
  }
  // Over the frame limit nothing is sent; a client that has gone only loses its answer.
  static_cast<void>(co_await vemri_ipc::write_framed(*stream, response.encode()));
}

// Alternatives are checked in order, and anything that is none of the first six is taken as
// Generate.
boost::asio::awaitable<ControlResponse> handle(SharedState state, ControlRequest request) {
  auto& value = request.value;
  if (std::holds_alternative<ControlRequest::Status>(value)) {
    // Awaited into a variable first: g++ 12 mishandles co_await inside a braced temporary.
    auto report = co_await status(state);
    co_return ControlResponse{std::move(report)};
  }
  if (std::holds_alternative<ControlRequest::Glance>(value)) {
    co_return ControlResponse{glance(*state)};
  }
  if (std::holds_alternative<ControlRequest::Keys>(value)) co_return co_await keys(state);
  if (const auto* get = std::get_if<ControlRequest::GetPub>(&value)) {
    co_return get_pub(*state, get->name);
  }
  if (std::holds_alternative<ControlRequest::Devices>(value)) {
    // The device list is the one held in the state; the phone is not asked.
    co_return ControlResponse{ControlResponse::Devices{state->devices}};
  }
  if (const auto* auth = std::get_if<ControlRequest::Authorize>(&value)) {
    co_return co_await authorize(state, auth->duration);
  }
  co_return co_await generate(state, std::move(std::get<ControlRequest::Generate>(value)));
}

// Only when the shared connected flag is set is the phone asked for its identities; the text then
// gives either the key count or the phone's error.
boost::asio::awaitable<ControlResponse::Status> status(SharedState state) {
  std::string phone;
  if (state->connected->load()) {
    const auto listed = co_await state->phone->list_identities();
    phone = listed ? "connected, " + std::to_string(listed->size()) + " key(s)"
                   : "link established but not answering: " + listed.error().display();
  } else {
    phone = "not connected \u2014 reconnecting in the background";
  }

  std::string window;
  // This is asked even when the phone is not connected. The window stays empty when the call fails
  // or no window is active.
  auto active = co_await state->phone->active_window();
  if (active && *active) window = std::move(**active);

  // Stays "not paired" without a cache; otherwise it is the freshness as of now.
  std::string metadata = "not paired";
  if (state->cache) {
    metadata = freshness_text(*state->cache,
                              state->cache->freshness(state->metadata_signing_key, now_unix()));
  }
  co_return ControlResponse::Status{state->agent_endpoint, std::move(phone), std::move(metadata),
                                    std::move(window), state->pageant};
}

// Returns without awaiting. Paired means a cache exists, and keys counts the active keys of a
// cache that loads, or 0 otherwise.
ControlResponse::Glance glance(const ControlState& state) {
  const auto cached = cached_keys(state);
  const std::size_t count = cached ? cached->size() : 0;
  return {
      .paired = state.cache != nullptr,
      .connected = state.connected->load(),
      .keys = static_cast<std::uint32_t>(
          std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max())),
  };
}

// nullopt means no usable cache, either unpaired or a failed load: keys then asks the phone and
// glance counts 0. An empty vector means the cache holds no active key.
std::optional<std::vector<vemri_ipc::KeyRecord>> cached_keys(const ControlState& state) {
  if (!state.cache) return std::nullopt;
  const auto bundle = state.cache->load(state.metadata_signing_key);
  if (!bundle) return std::nullopt;
  std::vector<vemri_ipc::KeyRecord> keys;
  for (const auto& r : bundle->records) {
    if (r.state != vemri_core::KeyState::Active) continue;
    // The comment shown is the printable form of the key's name.
    keys.push_back({
        .name = r.name,
        .algorithm = algorithm_text(r.algorithm),
        .fingerprint = vemri_crypto::fingerprint::fingerprint_of(r.public_key),
        .comment = text::printable(r.name),
        .state = "active",
    });
  }
  return keys;
}

// Does nothing when unpaired. Otherwise the phone's metadata fetch, the cache and the signing key
// go to metadata_refresh::refresh, which reports through kReport's messages.
boost::asio::awaitable<void> refresh_metadata(SharedState state) {
  if (!state->cache) co_return;
  static constexpr metadata_refresh::Report kReport{
      .target = kLogTarget,
      .not_fetched = "could not refresh metadata",
      .not_accepted = "refreshed metadata was not accepted",
      .updated = "metadata refreshed",
  };
  co_await metadata_refresh::refresh(state->phone->fetch_metadata(), *state->cache,
                                     state->metadata_signing_key, kReport);
}

}  // namespace vemrid::control
