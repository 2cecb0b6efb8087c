#include "vemri_ble/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "async/oneshot.hpp"
#include "async/owner.hpp"
#include "async/race.hpp"
#include "async/timeout.hpp"
#include "link_state.hpp"
#include "log/log.hpp"

namespace vemri_ble::client {

namespace asio = boost::asio;
using vemri_agent::phone::GeneratedKeyInfo;
using vemri_agent::phone::SignRequest;
using vemri_agent::phone::WindowGrant;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyMetadata;
using vemri_core::Result;
using vemri_core::Status;
using vemri_protocol::vemri::Request;
using vemri_protocol::vemri::Response;

namespace {

constexpr std::string_view kTarget = "vemri_ble::client";

const std::string* refusal_reason(const Response& response) {
  const auto* refusal = std::get_if<Response::Refusal>(&response.value);
  return refusal ? &refusal->reason : nullptr;
}

// The phone names its keys by position; the fingerprint is left for the caller to compute
// from the blob once it has been checked.
std::vector<KeyMetadata> to_metadata(const Response::Identities& identities) {
  std::vector<KeyMetadata> keys;
  keys.reserve(identities.identities.size());
  for (std::size_t i = 0; i < identities.identities.size(); ++i) {
    const auto& record = identities.identities[i];
    keys.push_back(KeyMetadata{
        .key_id = {"phone-" + std::to_string(i)},
        .name = record.comment,
        .fingerprint = {"SHA256:unverified"},
        .comment = record.comment,
        .public_key = record.key_blob,
        .algorithm = record.algorithm.is_rsa() ? KeyAlgorithm::rsa(record.algorithm.bits)
                                               : KeyAlgorithm::ed25519(),
        .state = vemri_core::KeyState::Active,
    });
  }
  return keys;
}

using Clock = std::chrono::steady_clock;
using Listed = LinkState::Listed;

// Forgets the request's waiter however the call ends: answered, failed, timed out or cancelled.
struct Registered {
  LinkState& state;
  std::uint64_t id;
  Registered(LinkState& s, std::uint64_t i) : state(s), id(i) {}
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered() { state.waiters.erase(id); }
};

// One request/response exchange, on the owner.
asio::awaitable<Result<Response>> exchange(std::shared_ptr<LinkState> state, Request::Value body,
                                           Duration limit) {
  auto id = state->ids.allocate();
  if (!id) co_return fail(id.error());
  // Nobody reads answers any more: the link is gone, whatever the transport says.
  if (state->closed) co_return fail(Error::phone_unavailable());

  auto [sender, receiver] = async::OneShot<Response>::make();
  // Registered before the first frame goes out, so the answer always finds its waiter.
  state->waiters.insert_or_assign(*id, std::move(sender));
  const Registered registered(*state, *id);
  auto [written_sender, written] = async::OneShot<Status>::make();
  state->outbox.push_back(
      Outgoing{Request{vemri_core::RequestId{*id}, std::move(body)}, std::move(written_sender)});
  state->outbox_ready.notify();

  // None: the link closed before the request went out.
  auto sent = co_await written.recv();
  if (!sent) co_return fail(Error::phone_unavailable());
  if (!*sent) co_return fail(sent->error());

  auto answer = co_await async::with_timeout(limit, receiver.recv());
  if (!answer) co_return fail(Error::timeout("phone did not answer"));
  if (!*answer) {
    logging::warn(kTarget, "link closed before the phone answered",
                  {{"id", vemri_core::RequestId{*id}.display()}});
    co_return fail(Error::phone_unavailable());
  }
  co_return std::move(**answer);
}

// One identity listing request and the mapping of its answer.
asio::awaitable<Listed> request_identities(std::shared_ptr<LinkState> state) {
  Request::Value body = Request::ListIdentities{};
  auto response = co_await exchange(state, std::move(body), state->timeouts.quick);
  if (!response) co_return fail(response.error());
  if (const auto* identities = std::get_if<Response::Identities>(&response->value))
    co_return to_metadata(*identities);
  if (const auto* reason = refusal_reason(*response)) {
    logging::warn(kTarget, "phone refused identity enumeration", {{"reason", *reason}});
    co_return fail(Error::phone_unavailable());
  }
  co_return fail(Error::protocol("unexpected response to list identities"));
}

// A listing request asked on behalf of the calls that share it. However it ends, it takes no
// more calls; a call left without an answer (the asking one was cancelled) asks again.
class ListingLead {
 public:
  ListingLead(LinkState& state, async::OneShot<Listed>::Sender own)
      : state_(state), request_(std::make_shared<LinkState::Listing>()) {
    request_->asked = Clock::now();
    request_->waiting.push_back(std::move(own));
    state_.listings.push_back(request_);
  }
  ListingLead(const ListingLead&) = delete;
  ListingLead& operator=(const ListingLead&) = delete;
  ~ListingLead() { std::erase(state_.listings, request_); }

  // The phone's keys answer every listing waiting: each asked before they were given. A
  // failure speaks only for this request; calls that share another still wait for theirs.
  void answer(const Listed& listed) {
    auto answered = listed ? std::exchange(state_.listings, {})
                           : std::vector<std::shared_ptr<LinkState::Listing>>{request_};
    std::erase(state_.listings, request_);
    for (const auto& request : answered) {
      for (auto& call : std::exchange(request->waiting, {})) call.send(listed);
    }
  }

 private:
  LinkState& state_;
  const std::shared_ptr<LinkState::Listing> request_;
};

// The request a listing may share. One the phone has not answered for a while was more likely
// lost than slow: a phone that swallowed it and recovered answers a new request at once, where
// joining would wait out the old one's limit.
LinkState::Listing* joinable(const LinkState& state) {
  if (state.listings.empty()) return nullptr;
  auto& youngest = *state.listings.back();
  return Clock::now() - youngest.asked < state.timeouts.listing_join ? &youngest : nullptr;
}

asio::awaitable<void> ask_into(std::shared_ptr<LinkState> state, std::optional<Listed>& out) {
  out = co_await request_identities(std::move(state));
}

asio::awaitable<void> receive_into(async::OneShot<Listed>::Receiver& receiver,
                                   std::optional<Listed>& out) {
  if (auto answer = co_await receiver.recv()) out = std::move(*answer);
}

asio::awaitable<Listed> list_on_owner(std::shared_ptr<LinkState> state) {
  for (;;) {
    auto [own, receiver] = async::OneShot<Listed>::make();
    if (auto* shared = joinable(*state)) {
      shared->waiting.push_back(std::move(own));
      // Only while the request is young: one the phone swallowed would hold this call until
      // its limit, where a request of its own is answered at once by a phone that recovered.
      const auto young_for = shared->asked + state->timeouts.listing_join - Clock::now();
      auto answer = co_await async::with_timeout(young_for, receiver.recv());
      if (answer && *answer) co_return std::move(**answer);
      continue;  // no answer yet, or its asking call gave up: ask again
    }
    ListingLead lead(*state, std::move(own));
    // Its own answer, or another request's keys that reached this one's calls first.
    std::optional<Listed> asked;
    std::optional<Listed> given;
    if (co_await async::first_of(ask_into(state, asked), receive_into(receiver, given)) == 0) {
      lead.answer(*asked);
      co_return std::move(*asked);
    }
    if (given) co_return std::move(*given);
  }
}

asio::awaitable<void> wait_closed(std::shared_ptr<LinkState> state) {
  if (!state->closed) co_await state->closed_signal.wait();
}

}  // namespace

TransportPhoneClient::TransportPhoneClient(Private, std::shared_ptr<LinkState> state)
    : state_(std::move(state)) {}

TransportPhoneClient::~TransportPhoneClient() = default;

std::shared_ptr<TransportPhoneClient> TransportPhoneClient::assemble(
    asio::any_io_executor executor, std::shared_ptr<transport::Transport> transport,
    vemri_crypto::link::SecureLink established, std::uint64_t first_request_id, Timeouts timeouts) {
  auto owner = async::owner_of(executor);
  auto state = std::make_shared<LinkState>(owner, std::move(transport), std::move(established),
                                           first_request_id, timeouts);
  auto client = std::make_shared<TransportPhoneClient>(Private{}, state);
  client->writer_ = async::AbortOnDrop(async::spawn(owner, write_loop(state)));
  client->reader_ = async::AbortOnDrop(async::spawn(owner, read_loop(state)));
  return client;
}

asio::awaitable<Result<Response>> TransportPhoneClient::exchange_within(Request::Value body,
                                                                        Duration limit) {
  // The frame of this call keeps the client (and so its reader and writer) alive until it
  // returns.
  const auto self = shared_from_this();
  co_return co_await async::on_owner(state_->owner, exchange(state_, std::move(body), limit));
}

asio::awaitable<void> TransportPhoneClient::closed() {
  co_await async::on_owner(state_->owner, wait_closed(state_));
}

asio::awaitable<Result<std::vector<KeyMetadata>>> TransportPhoneClient::list_identities() {
  const auto self = shared_from_this();
  co_return co_await async::on_owner(state_->owner, list_on_owner(state_));
}

asio::awaitable<Result<Bytes>> TransportPhoneClient::sign(SignRequest request) {
  Request::Value body =
      Request::Sign{std::move(request.public_key), std::move(request.data), request.algorithm,
                    std::move(request.session_bind).value_or(Bytes{})};
  auto response = co_await exchange_within(std::move(body), state_->timeouts.user);
  if (!response) co_return fail(response.error());
  if (auto* signature = std::get_if<Response::Signature>(&response->value))
    co_return std::move(signature->signature);
  if (const auto* reason = refusal_reason(*response)) {
    logging::info(kTarget, "phone declined to sign", {{"reason", *reason}});
    co_return fail(Error::declined(*reason));
  }
  co_return fail(Error::protocol("unexpected response to a sign request"));
}

asio::awaitable<Result<WindowGrant>> TransportPhoneClient::authorize_window(
    std::uint32_t duration) {
  Request::Value body = Request::AuthorizeWindow{duration};
  auto response = co_await exchange_within(std::move(body), state_->timeouts.user);
  if (!response) co_return fail(response.error());
  if (auto* window = std::get_if<Response::Window>(&response->value))
    co_return WindowGrant{std::move(window->description), window->expires};
  if (const auto* reason = refusal_reason(*response)) {
    logging::info(kTarget, "phone declined to open a window", {{"reason", *reason}});
    co_return fail(Error::declined(*reason));
  }
  co_return fail(Error::protocol("unexpected response to an authorize request"));
}

asio::awaitable<Result<GeneratedKeyInfo>> TransportPhoneClient::generate_key(
    std::string_view key_type, std::uint32_t bits, std::string_view name) {
  Request::Value body = Request::GenerateKey{std::string(key_type), bits, std::string(name)};
  auto response = co_await exchange_within(std::move(body), state_->timeouts.user);
  if (!response) co_return fail(response.error());
  if (auto* key = std::get_if<Response::GeneratedKey>(&response->value)) {
    co_return GeneratedKeyInfo{
        std::move(key->public_key), std::move(key->name),
        key->algorithm.is_rsa() ? KeyAlgorithm::rsa(key->algorithm.bits) : KeyAlgorithm::ed25519()};
  }
  if (const auto* reason = refusal_reason(*response)) {
    logging::info(kTarget, "phone declined to generate a key", {{"reason", *reason}});
    co_return fail(Error::declined(*reason));
  }
  co_return fail(Error::protocol("unexpected response to a generate request"));
}

asio::awaitable<Result<Bytes>> TransportPhoneClient::fetch_metadata() {
  Request::Value body = Request::FetchMetadata{};
  auto response = co_await exchange_within(std::move(body), state_->timeouts.quick);
  if (!response) co_return fail(response.error());
  if (auto* metadata = std::get_if<Response::Metadata>(&response->value))
    co_return std::move(metadata->bundle);
  if (const auto* reason = refusal_reason(*response)) {
    logging::warn(kTarget, "phone could not produce metadata", {{"reason", *reason}});
    co_return fail(Error::phone_unavailable());
  }
  co_return fail(Error::protocol("unexpected response to a metadata fetch"));
}

asio::awaitable<Result<std::optional<std::string>>> TransportPhoneClient::active_window() {
  Request::Value body = Request::ActiveWindow{};
  auto response = co_await exchange_within(std::move(body), state_->timeouts.quick);
  if (!response) co_return fail(response.error());
  if (auto* window = std::get_if<Response::Window>(&response->value)) {
    if (window->expires == 0) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(window->description));
  }
  if (const auto* reason = refusal_reason(*response)) {
    logging::debug(kTarget, "phone could not report its window state", {{"reason", *reason}});
    co_return std::optional<std::string>();
  }
  co_return fail(Error::protocol("unexpected response to a window status"));
}

}  // namespace vemri_ble::client
