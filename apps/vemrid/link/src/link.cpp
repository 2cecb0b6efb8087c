#include "vemrid/link.hpp"

#include <async/owner.hpp>
#include <async/race.hpp>
#include <async/task.hpp>
#include <async/timeout.hpp>

#include "log/log.hpp"
#include "text/text.hpp"
#include "vemrid/metadata_refresh.hpp"

namespace vemrid::link {

namespace {

namespace asio = boost::asio;
using vemri_agent::phone::GeneratedKeyInfo;
using vemri_agent::phone::SignRequest;
using vemri_agent::phone::WindowGrant;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyMetadata;
using vemri_core::Status;

// Whether a failure of an operation means the link is gone.
bool drops_link(const Error& error, bool drop_on_timeout) {
  return error.is(Error::Kind::PhoneUnavailable) ||
         (drop_on_timeout && error.is(Error::Kind::Timeout));
}

}  // namespace

std::pair<std::shared_ptr<ReconnectingPhone>, ReconnectingPhone::LinkFlag>
ReconnectingPhone::create(const asio::any_io_executor& executor, std::filesystem::path state_dir,
                          vemri_agent::identity::PairingRecord pairing,
                          std::shared_ptr<metadata_cache::MetadataCache> cache,
                          std::unique_ptr<Connector> connector, Timings timings) {
  auto phone = std::make_shared<ReconnectingPhone>(Private{}, async::owner_of(executor),
                                                   std::move(state_dir), std::move(pairing),
                                                   std::move(cache), std::move(connector), timings);
  auto flag = phone->connected_;
  return {std::move(phone), std::move(flag)};
}

ReconnectingPhone::ReconnectingPhone(Private, asio::any_io_executor owner,
                                     std::filesystem::path state_dir,
                                     vemri_agent::identity::PairingRecord pairing,
                                     std::shared_ptr<metadata_cache::MetadataCache> cache,
                                     std::unique_ptr<Connector> connector, Timings timings)
    : owner_(std::move(owner)),
      state_dir_(std::move(state_dir)),
      pairing_(std::move(pairing)),
      connected_(std::make_shared<std::atomic<bool>>(false)),
      cache_(std::move(cache)),
      connector_(std::move(connector)),
      timings_(timings) {}

std::shared_ptr<PhoneClient> ReconnectingPhone::current() const {
  ASYNC_EXPECT_OWNER(owner_);
  return live_ ? live_->client : nullptr;
}

asio::awaitable<void> ReconnectingPhone::drop_link() {
  ASYNC_EXPECT_OWNER(owner_);
  give_up_link();
  co_await torn_down();
}

void ReconnectingPhone::give_up_link() {
  ASYNC_EXPECT_OWNER(owner_);
  if (auto live = std::exchange(live_, std::nullopt)) {
    connected_->store(false);
    logging::info(kLogTarget, "link to the phone dropped; reconnecting");
    // Counted from here, so that no attempt starts before the task has begun.
    ++teardowns_;
    async::spawn(owner_, tear_down(shared_from_this(), std::move(*live)));
  }
  wake_.notify();
}

asio::awaitable<void> ReconnectingPhone::tear_down(std::shared_ptr<ReconnectingPhone> self,
                                                   Live live) {
  // However the disconnect ends, even cancelled, an attempt or a stop waiting for it goes on.
  struct TornDown {
    ReconnectingPhone& phone;
    explicit TornDown(ReconnectingPhone& p) : phone(p) {}
    TornDown(const TornDown&) = delete;
    TornDown& operator=(const TornDown&) = delete;
    ~TornDown() {
      --phone.teardowns_;
      phone.torn_down_.notify();
    }
  } counted(*self);
  co_await live.connection->disconnect();
}

asio::awaitable<void> ReconnectingPhone::torn_down() {
  while (teardowns_ > 0) co_await torn_down_.wait();
}

asio::awaitable<void> ReconnectingPhone::disconnect() {
  ASYNC_EXPECT_OWNER(owner_);
  if (auto live = std::exchange(live_, std::nullopt)) {
    connected_->store(false);
    logging::info(kLogTarget, "disconnecting the phone");
    co_await live->connection->disconnect();
  }
  co_await torn_down();
  co_await connector_->disconnect_abandoned();
}

// The operation gets the client and returns the awaitable of its call, so that it borrows
// nothing that this frame does not keep alive until the call has ended. Callers name the
// operation before awaiting: g++ 12 destroys a lambda temporary inside co_await twice.
template <typename T, typename Operation>
asio::awaitable<Result<T>> ReconnectingPhone::with_client(Operation operation,
                                                          bool drop_on_timeout) {
  ASYNC_EXPECT_OWNER(owner_);
  auto client = live_ ? live_->client : nullptr;
  if (!client) {
    demand_.notify();  // someone wants the phone: a search in back-off may start sooner
    co_return fail(Error::phone_unavailable());
  }
  auto result = co_await operation(*client);
  client.reset();
  // The caller's answer does not wait for the disconnect: bluetoothd takes seconds over it, and
  // one that is frozen its whole deadline.
  if (!result && drops_link(result.error(), drop_on_timeout)) give_up_link();
  co_return result;
}

asio::awaitable<Result<std::vector<KeyMetadata>>> ReconnectingPhone::list_identities() {
  const auto call = [](PhoneClient& client) { return client.list_identities(); };
  auto listed = co_await async::on_owner(owner_, with_client<std::vector<KeyMetadata>>(call, true));
  // An agent without a phone simply has no identities to offer.
  if (!listed && listed.error().is(Error::Kind::PhoneUnavailable)) {
    co_return std::vector<KeyMetadata>{};
  }
  co_return listed;
}

asio::awaitable<Result<Bytes>> ReconnectingPhone::sign(SignRequest request) {
  const auto call = [&request](PhoneClient& client) { return client.sign(std::move(request)); };
  co_return co_await async::on_owner(owner_, with_client<Bytes>(call, false));
}

asio::awaitable<Result<WindowGrant>> ReconnectingPhone::authorize_window(std::uint32_t duration) {
  const auto call = [duration](PhoneClient& client) { return client.authorize_window(duration); };
  co_return co_await async::on_owner(owner_, with_client<WindowGrant>(call, false));
}

asio::awaitable<Result<GeneratedKeyInfo>> ReconnectingPhone::generate_key(std::string_view key_type,
                                                                          std::uint32_t bits,
                                                                          std::string_view name) {
  const auto call = [&](PhoneClient& client) { return client.generate_key(key_type, bits, name); };
  co_return co_await async::on_owner(owner_, with_client<GeneratedKeyInfo>(call, false));
}

asio::awaitable<Result<Bytes>> ReconnectingPhone::fetch_metadata() {
  const auto call = [](PhoneClient& client) { return client.fetch_metadata(); };
  co_return co_await async::on_owner(owner_, with_client<Bytes>(call, true));
}

asio::awaitable<Result<std::optional<std::string>>> ReconnectingPhone::active_window() {
  const auto call = [](PhoneClient& client) { return client.active_window(); };
  co_return co_await async::on_owner(owner_, with_client<std::optional<std::string>>(call, true));
}

asio::awaitable<void> ReconnectingPhone::run() {
  ASYNC_EXPECT_OWNER(owner_);
  const auto self = shared_from_this();
  Backoff backoff(timings_.initial_backoff, timings_.max_backoff);
  for (;;) {
    if (live_) {
      std::shared_ptr<Connection> linked = live_->connection;
      // A wake-up means the link was dropped (or is about to be looked at again): no refresh.
      // A link that went by itself is dropped now, not when the next operation fails on it.
      auto waited = co_await async::with_timeout(timings_.refresh_interval, linked_wait(linked));
      linked.reset();
      if (!waited) {
        co_await refresh_metadata();
      } else if (*waited) {
        give_up_link();
      }
      continue;
    }
    auto attempted = co_await attempt();
    last_attempt_ = std::chrono::steady_clock::now();
    if (attempted) {
      report_radio(std::nullopt);
      backoff.reset();
      co_await refresh_metadata();
      continue;
    }
    report_waiting(attempted.error(), backoff.current());
    report_radio(connector_->problem(attempted.error()));
    co_await back_off(backoff.current());
    backoff.failed();
  }
}

asio::awaitable<bool> ReconnectingPhone::linked_wait(std::shared_ptr<Connection> connection) {
  co_return co_await async::first_of(wake_.wait(), connection->closed()) == 1;
}

asio::awaitable<void> ReconnectingPhone::back_off(Duration pause) {
  bool changed = false;
  const auto radio = [&]() -> asio::awaitable<void> {
    changed = co_await connector_->wait_for_change(pause);
  };
  const auto first = co_await async::first_of(radio(), demanded());
  if (first == 1 || changed) {
    logging::debug(kLogTarget, "searching again before the back-off is over",
                   {{"because", first == 1 ? "the phone was asked for" : "the radio changed"}});
  }
}

asio::awaitable<void> ReconnectingPhone::demanded() {
  co_await demand_.wait();
  // However often it is asked, an attempt that fails at once (no adapter) does not spin.
  const auto soonest = last_attempt_ + timings_.initial_backoff;
  if (const auto left = soonest - std::chrono::steady_clock::now(); left > Duration::zero())
    co_await async::sleep(left);
}

void ReconnectingPhone::report_waiting(const Error& failure, Duration backoff) {
  const auto error = failure.display();
  const auto backoff_secs = std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
  // What the layer below said, where it said anything: one line per attempt, however often the
  // search met that failure.
  if (failure.cause().empty()) {
    logging::debug(kLogTarget, "no phone yet", {{"error", error}, {"backoff_secs", backoff_secs}});
  } else {
    logging::debug(kLogTarget, "no phone yet",
                   {{"error", error}, {"cause", failure.cause()}, {"backoff_secs", backoff_secs}});
  }
}

void ReconnectingPhone::report_radio(std::optional<std::string> problem) {
  if (problem == radio_problem_) return;
  if (problem) {
    logging::warn(kLogTarget, "bluetooth unavailable; waiting for it", {{"cause", *problem}});
  } else {
    logging::info(kLogTarget, "bluetooth available again");
  }
  radio_problem_ = std::move(problem);
}

asio::awaitable<bool> Connector::wait_for_change(Duration limit) {
  co_await async::sleep(limit);
  co_return false;
}

std::optional<std::string> Connector::problem(const Error&) const { return std::nullopt; }

asio::awaitable<void> Connector::disconnect_abandoned() { co_return; }

asio::awaitable<Status> ReconnectingPhone::attempt() {
  ASYNC_EXPECT_OWNER(owner_);
  // Not while the phone of a dropped link is still being disconnected.
  co_await torn_down();

  auto identity = [this]() -> Result<vemri_crypto::session::StaticIdentity> {
    auto store = vemri_agent::identity::WorkstationIdentityStore::open(state_dir_);
    if (!store) return fail(store.error());
    return store->identity();
  }();
  if (!identity) {
    // A damaged key file stays damaged until someone mends it, and until then the agent lists
    // nothing: said once at WARN, then only in the attempts' DEBUG events while it stays so.
    if (auto cause = identity.error().display(); cause != identity_problem_) {
      logging::warn(kLogTarget, "cannot load the workstation identity",
                    {{"error", cause}, {"dir", text::to_utf8_lossy(state_dir_.native())}});
      identity_problem_ = std::move(cause);
    }
    co_return fail(identity.error());
  }
  identity_problem_.reset();

  std::vector<std::string> excluded;
  for (int round = 0; round < vemri_ble::search_policy::kHandshakeRounds; ++round) {
    auto connected = co_await connector_->connect(timings_.search_window, excluded);
    if (!connected) co_return fail(connected.error());
    std::shared_ptr<Connection> connection = std::move(*connected);
    std::string peripheral(connection->peer_id());

    auto client = co_await connection->handshake(*identity, pairing_.phone_static_key);
    if (client) {
      logging::info(kLogTarget, "connected to the paired phone", {{"peripheral", peripheral}});
      live_ = Live{std::move(*client), std::move(connection)};
      connected_->store(true);
      co_return Status{};
    }
    logging::debug(kLogTarget, "not this workstation's phone",
                   {{"error", client.error().display()}, {"peripheral", peripheral}});
    co_await connection->disconnect();
    excluded.push_back(std::move(peripheral));
  }
  co_return fail(Error::phone_unavailable());
}

asio::awaitable<void> ReconnectingPhone::refresh_metadata() {
  ASYNC_EXPECT_OWNER(owner_);
  if (!cache_) co_return;
  static constexpr metadata_refresh::Report kReport{
      .target = kLogTarget,
      .not_fetched = "could not fetch metadata; the cache may go stale",
      .not_accepted = "metadata was not accepted",
      .updated = "metadata verified and cached",
  };
  // The link's own operation: a failure that means the link is gone drops it.
  const auto call = [](PhoneClient& client) { return client.fetch_metadata(); };
  co_await metadata_refresh::refresh(with_client<Bytes>(call, true), *cache_,
                                     pairing_.metadata_signing_key, kReport);
}

}  // namespace vemrid::link
