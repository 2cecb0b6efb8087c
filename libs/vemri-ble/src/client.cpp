#include "vemri_ble/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "async/timeout.hpp"
#include "frames.hpp"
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

}  // namespace

TransportPhoneClient::TransportPhoneClient(Private, std::shared_ptr<transport::Transport> transport,
                                           std::shared_ptr<LinkCell> link,
                                           std::shared_ptr<PendingTable> pending,
                                           std::uint64_t first_request_id, Timeouts timeouts)
    : transport_(std::move(transport)),
      link_(std::move(link)),
      pending_(std::move(pending)),
      ids_(first_request_id),
      timeouts_(timeouts) {}

std::shared_ptr<TransportPhoneClient> TransportPhoneClient::assemble(
    asio::any_io_executor executor, std::shared_ptr<transport::Transport> transport,
    vemri_crypto::link::SecureLink established, std::uint64_t first_request_id, Timeouts timeouts) {
  auto link = std::make_shared<LinkCell>(std::move(established));
  auto pending = std::make_shared<PendingTable>();
  auto client = std::make_shared<TransportPhoneClient>(Private{}, transport, link, pending,
                                                       first_request_id, timeouts);
  client->reader_ = async::AbortOnDrop(async::spawn(
      std::move(executor), read_loop(std::move(transport), link, pending, timeouts.reorder_grace)));
  return client;
}

asio::awaitable<Status> TransportPhoneClient::seal_and_send(transport::Transport& transport,
                                                            vemri_crypto::link::SecureLink& link,
                                                            const Request& request) {
  auto encoded = Request::encode(request);
  if (!encoded) co_return fail(encoded.error());
  auto sealed = link.seal(*encoded);
  if (!sealed) co_return fail(sealed.error());
  co_return co_await frames::send_message(transport, request.request_id.value, std::move(*sealed));
}

asio::awaitable<void> TransportPhoneClient::forget(std::uint64_t id) {
  auto guard = co_await pending_->mutex.lock();
  pending_->waiters.erase(id);
}

asio::awaitable<Result<Response>> TransportPhoneClient::exchange_within(Request::Value body,
                                                                        Duration limit) {
  // The frame of this call keeps the client (and so the reader) alive until it returns.
  const auto self = shared_from_this();
  std::uint64_t id = 0;
  {
    auto guard = co_await ids_mutex_.lock();
    auto allocated = ids_.allocate();
    if (!allocated) co_return fail(allocated.error());
    id = *allocated;
  }
  Request request{vemri_core::RequestId{id}, std::move(body)};

  auto [sender, receiver] = async::OneShot<Response>::make();
  {
    // Registered before the first frame goes out, so the answer always finds its waiter.
    auto guard = co_await pending_->mutex.lock();
    // Nobody reads answers any more: the link is gone, whatever the transport says.
    if (pending_->closed) co_return fail(Error::phone_unavailable());
    pending_->waiters.insert_or_assign(id, std::move(sender));
  }

  Status written;
  {
    // The whole request goes out under the link's mutex: its frames never interleave with
    // another request's, and the sealing nonces follow the order on the wire.
    auto guard = co_await link_->mutex.lock();
    written = co_await seal_and_send(*transport_, link_->link, request);
  }
  if (!written) {
    co_await forget(id);
    co_return fail(written.error());
  }

  auto answer = co_await async::with_timeout(limit, receiver.recv());
  if (!answer) {
    co_await forget(id);
    co_return fail(Error::timeout("phone did not answer"));
  }
  if (!*answer) {
    logging::warn(kTarget, "link closed before the phone answered",
                  {{"id", vemri_core::RequestId{id}.display()}});
    co_return fail(Error::phone_unavailable());
  }
  co_return std::move(**answer);
}

asio::awaitable<void> TransportPhoneClient::closed() {
  {
    auto guard = co_await pending_->mutex.lock();
    if (pending_->closed) co_return;
  }
  co_await pending_->closed_signal.wait();
}

asio::awaitable<Result<std::vector<KeyMetadata>>> TransportPhoneClient::list_identities() {
  for (;;) {
    std::optional<async::OneShot<Listed>::Receiver> joined;
    {
      std::lock_guard lock(listing_mutex_);
      if (listing_) {
        auto [sender, receiver] = async::OneShot<Listed>::make();
        listing_->push_back(std::move(sender));
        joined.emplace(std::move(receiver));
      } else {
        listing_.emplace();
      }
    }
    if (!joined) co_return co_await lead_listing();
    auto answer = co_await joined->recv();
    // None: the call that sent the request was cancelled before its answer came; ask anew.
    if (answer) co_return std::move(*answer);
  }
}

asio::awaitable<Result<std::vector<KeyMetadata>>> TransportPhoneClient::lead_listing() {
  // However this call ends, its listing takes no more joiners; a joiner left without an
  // answer (this call was cancelled) asks again.
  struct Close {
    TransportPhoneClient& client;
    bool closed = false;
    Joined joined() {
      closed = true;
      std::lock_guard lock(client.listing_mutex_);
      Joined out = std::move(*client.listing_);
      client.listing_.reset();
      return out;
    }
    ~Close() {
      if (!closed) joined();
    }
  } close{*this};
  auto listed = co_await request_identities();
  for (auto& joiner : close.joined()) joiner.send(listed);
  co_return listed;
}

asio::awaitable<Result<std::vector<KeyMetadata>>> TransportPhoneClient::request_identities() {
  Request::Value body = Request::ListIdentities{};
  auto response = co_await exchange_within(std::move(body), timeouts_.quick);
  if (!response) co_return fail(response.error());
  if (const auto* identities = std::get_if<Response::Identities>(&response->value))
    co_return to_metadata(*identities);
  if (const auto* reason = refusal_reason(*response)) {
    logging::warn(kTarget, "phone refused identity enumeration", {{"reason", *reason}});
    co_return fail(Error::phone_unavailable());
  }
  co_return fail(Error::protocol("unexpected response to list identities"));
}

asio::awaitable<Result<Bytes>> TransportPhoneClient::sign(SignRequest request) {
  Request::Value body =
      Request::Sign{std::move(request.public_key), std::move(request.data), request.algorithm,
                    std::move(request.session_bind).value_or(Bytes{})};
  auto response = co_await exchange_within(std::move(body), timeouts_.user);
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
  auto response = co_await exchange_within(std::move(body), timeouts_.user);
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
  auto response = co_await exchange_within(std::move(body), timeouts_.user);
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
  auto response = co_await exchange_within(std::move(body), timeouts_.quick);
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
  auto response = co_await exchange_within(std::move(body), timeouts_.quick);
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
