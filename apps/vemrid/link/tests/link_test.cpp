/*
 * Tests ReconnectingPhone over fakes that replace the radio and the phone. FakeConnector pops one
 * scripted Peripheral from a shared Radio per search, and FakeConnection records pinned keys,
 * disconnects and their timings into that same Radio. FakePhone answers every operation or fails
 * each with one set error. The LinkTest fixture builds the link on a single-thread runtime. Each
 * test either drives attempt() and the operations directly, or runs the reconnect task through
 * start() and stops it with stop(). Checks then read the Radio's records, the fake phone's
 * counters and the captured log lines.
 */
#include "vemrid/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <async/notifier.hpp>
#include <async/race.hpp>
#include <async/runtime.hpp>
#include <async/task.hpp>
#include <async/timeout.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "log/log.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"

namespace {

namespace asio = boost::asio;
using vemrid::link::testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vemri_agent::phone::GeneratedKeyInfo;
using vemri_agent::phone::PhoneClient;
using vemri_agent::phone::SignRequest;
using vemri_agent::phone::WindowGrant;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyMetadata;
using vemri_core::Result;
using vemrid::link::Connection;
using vemrid::link::Connector;
using vemrid::link::ReconnectingPhone;
using vemrid::link::Timings;
using vemrid::metadata_cache::MetadataCache;

// A phone behind a session: answers every operation, or fails every one with `failure`.
class FakePhone : public PhoneClient {
 public:
  // Checked by every operation before it answers; list_identities checks it only after its gate
  // wait, so a gated call fails only once released.
  std::optional<Error> failure;
  Bytes metadata;
  // Counted before the gate wait, so a test can see that every caller has arrived while the gate
  // still holds them all.
  int list_calls = 0;
  // Recorded before the failure check, so failed fetches are timed too.
  std::vector<Clock::time_point> fetches;
  // When set, list_identities waits for one wake-up of it before it answers.
  std::shared_ptr<async::Notifier> gate;

  // Each waiting caller needs its own notify; two concurrent callers need two notifies to both
  // return.
  asio::awaitable<Result<std::vector<KeyMetadata>>> list_identities() override {
    ++list_calls;
    if (gate) co_await gate->wait();
    if (failure) co_return fail(*failure);
    // Success yields exactly one key named "laptop", which the pass-through test checks.
    KeyMetadata key;
    key.name = "laptop";
    co_return std::vector<KeyMetadata>{key};
  }
  // Echoes the data to be signed back as the signature, so a test can check that the request
  // reached the phone intact.
  asio::awaitable<Result<Bytes>> sign(SignRequest request) override {
    if (failure) co_return fail(*failure);
    co_return request.data;
  }
  // The requested duration comes back as the grant's expires field, so 90 in gives expires == 90.
  asio::awaitable<Result<WindowGrant>> authorize_window(std::uint32_t duration) override {
    if (failure) co_return fail(*failure);
    co_return WindowGrant{"for a while", duration};
  }
  // The algorithm and size are ignored; only the name is echoed back in the generated key info.
  asio::awaitable<Result<GeneratedKeyInfo>> generate_key(std::string_view, std::uint32_t,
                                                         std::string_view name) override {
    if (failure) co_return fail(*failure);
    co_return GeneratedKeyInfo{{1}, std::string(name), vemri_core::KeyAlgorithm::ed25519()};
  }
  // Returns whatever bytes the test last stored in metadata, so swapping them between calls
  // changes what the next refresh sees.
  asio::awaitable<Result<Bytes>> fetch_metadata() override {
    fetches.push_back(Clock::now());
    if (failure) co_return fail(*failure);
    co_return metadata;
  }
  // A fixed window text lets the pass-through test compare the answer exactly.
  asio::awaitable<Result<std::optional<std::string>>> active_window() override {
    if (failure) co_return fail(*failure);
    co_return std::optional<std::string>("until noon");
  }
};

// One peripheral the radio finds: its session handshake fails with `refusal`, or gives `phone`.
struct Peripheral {
  // The peer id that searches exclude, disconnects record and log lines carry under "peripheral".
  std::string id;
  // Null for a peripheral that refuses; the handshake returns the refusal before this is ever
  // read.
  std::shared_ptr<FakePhone> phone;
  // Takes precedence over phone: when set, the handshake fails with it.
  std::optional<Error> refusal;
  // Notified when the phone's link goes by itself.
  std::shared_ptr<async::Notifier> gone = std::make_shared<async::Notifier>();
};

// What the fake radio finds, in order, and what was asked of it.
struct Radio {
  // Each search pops the front entry; a failed entry becomes the search's own failure.
  std::deque<Result<Peripheral>> script;           // when empty, no phone is in range
  // Copied per call, so a test can compare the whole history of exclusion lists.
  std::vector<std::vector<std::string>> excluded;  // of each search
  // Timestamps of every search, failed ones included, used to measure back-off gaps.
  std::vector<Clock::time_point> searches;
  // The static key the link pins on the handshake; tests expect it to equal the pairing's phone
  // static key.
  std::vector<Bytes> pinned_keys;  // of each handshake
  // Ids appended when a disconnect starts, not when it ends.
  std::vector<std::string> disconnected;
  // Awaited inside the handshake before its result, so a test can act while no link is installed
  // yet.
  std::function<asio::awaitable<void>()> during_handshake;
  // How long a disconnect takes; when each one completed.
  Clock::duration disconnect_time{};
  // Appended only after the sleep, so comparing this with disconnected tells a started disconnect
  // from a finished one.
  std::vector<Clock::time_point> disconnects_done;
  // Notified to end the wait for a change of the radio early.
  std::shared_ptr<async::Notifier> change = std::make_shared<async::Notifier>();
  // What problem() says, call by call; none once they are used up.
  std::deque<std::optional<std::string>> problems;
};

// One scripted link; shares the Radio so its records outlive the connection object.
class FakeConnection : public Connection {
 public:
  FakeConnection(std::shared_ptr<Radio> radio, Peripheral peripheral)
      : radio_(std::move(radio)), peripheral_(std::move(peripheral)) {}

  std::string_view peer_id() const override { return peripheral_.id; }
  // Records the pinned key first, so refused handshakes are counted too, then runs the hook, then
  // refuses or hands out the phone.
  asio::awaitable<Result<std::shared_ptr<PhoneClient>>> handshake(
      const vemri_crypto::session::StaticIdentity&,
      std::span<const std::uint8_t> phone_static_key) override {
    radio_->pinned_keys.emplace_back(phone_static_key.begin(), phone_static_key.end());
    if (radio_->during_handshake) co_await radio_->during_handshake();
    if (peripheral_.refusal) co_return fail(*peripheral_.refusal);
    co_return std::shared_ptr<PhoneClient>(peripheral_.phone);
  }
  // Split into start and completion records around the sleep, so tests can check that answers and
  // new searches did or did not wait for it.
  asio::awaitable<void> disconnect() override {
    radio_->disconnected.push_back(peripheral_.id);
    co_await async::sleep(radio_->disconnect_time);
    radio_->disconnects_done.push_back(Clock::now());
  }
  // Completes only when the test notifies the peripheral's gone notifier, standing in for a link
  // that ends by itself.
  asio::awaitable<void> closed() override { co_await peripheral_.gone->wait(); }

 private:
  std::shared_ptr<Radio> radio_;
  Peripheral peripheral_;
};

// Replays the Radio's script; it never blocks except in wait_for_change.
class FakeConnector : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<Radio> radio) : radio_(std::move(radio)) {}

  // Records the exclusion list and the time before looking at the script, so every search is
  // logged, even one that finds nothing.
  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      Clock::duration, const std::vector<std::string>& excluded) override {
    radio_->excluded.push_back(excluded);
    radio_->searches.push_back(Clock::now());
    // An exhausted script behaves as no phone in range: every further search fails as phone
    // unavailable.
    if (radio_->script.empty()) co_return fail(Error::phone_unavailable());
    auto next = std::move(radio_->script.front());
    radio_->script.pop_front();
    if (!next) co_return fail(next.error());
    co_return std::make_unique<FakeConnection>(radio_, std::move(*next));
  }
  // first_of yields the index of the branch that finished first; index 1 is the change notifier,
  // so true means the radio changed and false means the limit ran out.
  asio::awaitable<bool> wait_for_change(Clock::duration limit) override {
    co_return co_await async::first_of(async::sleep(limit), radio_->change->wait()) == 1;
  }
  // Ignores the error and replays the test's queued answers one per call; once the queue is empty
  // it reports no problem.
  std::optional<std::string> problem(const Error&) const override {
    if (radio_->problems.empty()) return std::nullopt;
    auto next = std::move(radio_->problems.front());
    radio_->problems.pop_front();
    return next;
  }

 private:
  std::shared_ptr<Radio> radio_;
};

// No refusal, so the handshake hands out the given phone.
Peripheral paired_phone(std::string id, std::shared_ptr<FakePhone> phone) {
  return {std::move(id), std::move(phone), std::nullopt};
}
// A verification refusal; its display text is "verification failed: handshake refused", which the
// refused-handshake test checks.
Peripheral other_phone(std::string id) {
  return {std::move(id), nullptr, Error::verification("handshake refused")};
}

// With these values the back-off goes 40, 80, then 160 ms and stays there, the pauses the back-off
// test expects.
const Timings kFast{
    .initial_backoff = 40ms, .max_backoff = 160ms, .refresh_interval = 300ms, .search_window = 1s};

// Everything runs on one runtime thread, so the fakes need no locks; the test's own checks run
// inside block() on that thread too.
class LinkTest : public ::testing::Test {
 protected:
  // Every test starts with a link over an empty script and no metadata cache.
  LinkTest() { make(); }

  // Replaces the Radio as well as the phone, so a test that calls this in a loop starts each case
  // with empty records.
  void make(std::shared_ptr<MetadataCache> cache = nullptr, Timings timings = kFast) {
    radio_ = std::make_shared<Radio>();
    std::tie(phone_, flag_) =
        ReconnectingPhone::create(runtime_.executor(), dir_.path(), pairing(), std::move(cache),
                                  std::make_unique<FakeConnector>(radio_), timings);
  }

  // The first field is the phone static key the fake handshake only records; the second is the
  // signer's public key, which lets bundles from signer_ verify.
  vemri_agent::identity::PairingRecord pairing() const {
    return {Bytes(32, 0x42), signer_.public_key(), "phone", 1};
  }

  // A bundle of one key, signed now by the paired phone.
  Bytes signed_bundle(std::uint64_t generation) const {
    // Only the blob and name go into the bundle; the blob is not parsed by anything in these
    // tests.
    const std::string blob = "ssh-ed25519 laptop";
    return signer_.bundle(generation, vemrid::metadata_cache::now_unix(),
                          {{Bytes(blob.begin(), blob.end()), "laptop",
                            vemri_core::KeyAlgorithm::ed25519(), vemri_core::KeyState::Active}});
  }

  // Each call opens a new cache over the same directory, so a later call reads what an earlier
  // instance stored.
  std::shared_ptr<MetadataCache> cache() {
    return std::make_shared<MetadataCache>(
        dir_.path(), *vemri_agent::identity::WorkstationIdentityStore::open(dir_.path()));
  }

  // Runs a test body on the runtime and waits for it.
  template <typename Body>
  void block(Body body) {
    // Blocks the test thread until the body's coroutine finishes on the runtime's one thread.
    runtime_.block_on(body());
  }

  // Starts the reconnect task; it is aborted when the handle goes.
  async::AbortOnDrop start() {
    // The handle must be kept; dropping it aborts the task at once.
    return async::AbortOnDrop(async::spawn(runtime_.executor(), phone_->run()));
  }
  // Runs the reconnect task until the phone is linked, and stops it.
  void run_until_linked() {
    // Used by tests whose checks only read the log after linking, so the task is stopped once the
    // flag is seen.
    block([&]() -> asio::awaitable<void> {
      const auto task = start();
      const auto linked = [&] { return flag_->load(); };
      EXPECT_TRUE(co_await eventually(linked, 10s));
      co_await stop(task);
    });
  }
  // Aborts the reconnect task and waits until it has ended, so that the fakes can be read.
  static asio::awaitable<void> stop(const async::AbortOnDrop& task) {
    // Abort only requests the end; the finished poll waits for it, so the fakes are not read while
    // the task still touches them.
    task.handle().abort();
    const auto finished = [&] { return task.handle().finished(); };
    EXPECT_TRUE(co_await eventually(finished, 10s));
  }

  // Collects every log line of the test so checks can count messages by text, level and field.
  logging::Capture log_;
  test_support::TempDir dir_{"vemrid-link"};
  vemri_crypto::testing::PhoneSigner signer_;
  // Shared with the connector and every connection it makes, so the test keeps reading it after
  // they are gone.
  std::shared_ptr<Radio> radio_;
  std::shared_ptr<ReconnectingPhone> phone_;
  // The flag the link sets while linked; tests poll it instead of calling into the link from
  // outside a coroutine.
  ReconnectingPhone::LinkFlag flag_;
  // One thread: the fakes and the checks all run on it. Declared last, it is destroyed before the
  // link and the fakes.
  async::Runtime runtime_{1};
};

// Uses default Timings: the pause starts at 2 s and doubles each failure until capped at 60 s, so
// 32 s doubled to 64 s comes out as 60 s.
TEST(Backoff, DoublesFromTwoSecondsToAMinuteAndStartsAgainAfterASuccess) {
  const Timings timings;
  EXPECT_EQ(timings.refresh_interval, 300s);
  EXPECT_EQ(timings.search_window, 30s);
  // Four rounds per attempt is the limit the four-refusals test relies on.
  EXPECT_EQ(vemri_ble::search_policy::kHandshakeRounds, 4);
  vemrid::link::Backoff backoff(timings.initial_backoff, timings.max_backoff);
  std::vector<Clock::duration> pauses;
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(backoff.current());
    backoff.failed();
  }
  EXPECT_EQ(pauses, (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  backoff.reset();
  EXPECT_EQ(backoff.current(), 2s);
}

// One value per PhoneClient operation, so the failure matrix can call each one the same way.
enum class Op { List, Sign, Authorize, Generate, Fetch, ActiveWindow };

// Runs one operation; none when it succeeded.
asio::awaitable<std::optional<Error>> call(ReconnectingPhone& phone, Op op) {
  // Collapses any Result to its error alone, so operations with different answer types compare the
  // same way.
  const auto error_of = [](const auto& result) -> std::optional<Error> {
    return result ? std::nullopt : std::optional<Error>(result.error());
  };
  switch (op) {
    case Op::List: co_return error_of(co_await phone.list_identities());
    case Op::Sign: {
      SignRequest request;  // named: g++ 12 mishandles class temporaries in co_await operands
      co_return error_of(co_await phone.sign(std::move(request)));
    }
    case Op::Authorize: co_return error_of(co_await phone.authorize_window(60));
    case Op::Generate: co_return error_of(co_await phone.generate_key("ed25519", 256, "new"));
    case Op::Fetch: co_return error_of(co_await phone.fetch_metadata());
    case Op::ActiveWindow: co_return error_of(co_await phone.active_window());
  }
  // Reached only for a value outside the enumeration.
  co_return std::nullopt;
}

// Runs 24 cases, six operations times four errors, each on a fresh link.
TEST_F(LinkTest, OperationsDropTheLinkWhenThePhoneIsGoneOrAQueryTimesOut) {
  // drop_on_timeout marks the queries; for sign, authorize and generate a timeout leaves the link
  // in place.
  const struct {
    Op op;
    const char* name;
    bool drop_on_timeout;
  } ops[] = {
      {Op::List, "list_identities", true},        {Op::Sign, "sign", false},
      {Op::Authorize, "authorize_window", false}, {Op::Generate, "generate_key", false},
      {Op::Fetch, "fetch_metadata", true},        {Op::ActiveWindow, "active_window", true},
  };
  // Only phone unavailable always drops; declined and protocol errors never drop.
  const Error errors[] = {Error::phone_unavailable(), Error::timeout("no answer from the phone"),
                          Error::declined("not now"), Error::protocol("unexpected response")};
  for (const auto& o : ops) {
    for (const auto& error : errors) {
      SCOPED_TRACE(std::string(o.name) + ": " + error.display());
      // A fresh Radio and link per case, so disconnect and log counts start at zero.
      make();
      log_.clear();
      auto fake = std::make_shared<FakePhone>();
      fake->failure = error;
      radio_->script.push_back(paired_phone("phone", fake));
      // For example, sign with a timeout keeps the link, while fetch_metadata with the same
      // timeout drops it.
      const bool drops = error.is(Error::Kind::PhoneUnavailable) ||
                         (o.drop_on_timeout && error.is(Error::Kind::Timeout));
      block([&]() -> asio::awaitable<void> {
        // attempt() consumes the single scripted peripheral and links to it.
        EXPECT_TRUE(co_await phone_->attempt());
        const auto failed = co_await call(*phone_, o.op);
        // Listing over a phone that just went away returns an empty list rather than an error.
        if (o.op == Op::List && error.is(Error::Kind::PhoneUnavailable)) {
          EXPECT_FALSE(failed) << "no phone lists no identities";
        } else {
          EXPECT_EQ(failed, error);
        }
        const auto client = phone_->current();
        // After a drop, current() gives no client; otherwise it still gives the fake.
        EXPECT_EQ(client == nullptr, drops);
      });
      // The flag tracks the same decision, read after the runtime has returned.
      EXPECT_EQ(flag_->load(), !drops);
      EXPECT_EQ(radio_->disconnected.size(), drops ? 1u : 0u);
      EXPECT_EQ(log_.count("link to the phone dropped; reconnecting", logging::Level::Info),
                drops ? 1u : 0u);
    }
  }
}

// The link's state is used on its owner only: an entry called where the owner does not run
// stops the process, in the builds that check owners.
TEST_F(LinkTest, UsedOffItsOwnerTheLinkStopsTheProcessWhereOwnersAreChecked) {
#ifdef VEMRI_OWNER_CHECKS
  // The threadsafe style re-runs the test binary for the death check, because the runtime owns a
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // current() is called here from the test's main thread, outside the runtime the link is bound
  // to.
  EXPECT_DEATH(static_cast<void>(phone_->current()), "used off its owner");
#else
  GTEST_SKIP() << "this build does not check owners";
#endif
}

TEST_F(LinkTest, OperationsPassAnswersThrough) {
  auto fake = std::make_shared<FakePhone>();
  fake->metadata = {5, 6};
  radio_->script.push_back(paired_phone("phone", fake));
  block([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await phone_->attempt());
    const auto listed = co_await phone_->list_identities();
    EXPECT_TRUE(listed && listed->size() == 1 && (*listed)[0].name == "laptop");
    SignRequest request;
    request.data = {1, 2, 3};
    const auto signature = co_await phone_->sign(request);
    EXPECT_TRUE(signature && *signature == Bytes({1, 2, 3}));
    const auto grant = co_await phone_->authorize_window(90);
    EXPECT_TRUE(grant && grant->expires == 90);
    const auto generated = co_await phone_->generate_key("ed25519", 256, "work");
    EXPECT_TRUE(generated && generated->name == "work");
    const auto metadata = co_await phone_->fetch_metadata();
    EXPECT_TRUE(metadata && *metadata == Bytes({5, 6}));
    const auto window = co_await phone_->active_window();
    EXPECT_TRUE(window && *window == std::optional<std::string>("until noon"));
    const auto client = phone_->current();
    // The link hands out the very phone client the handshake produced, not a copy.
    EXPECT_EQ(client, fake);
  });
}

// Nothing starts the reconnect task here, so no operation may trigger a search or log anything by
// itself.
TEST_F(LinkTest, WithoutALinkOperationsFailAtOnce) {
  block([&]() -> asio::awaitable<void> {
    const auto listed = co_await phone_->list_identities();
    // Listing without a link succeeds with no identities, unlike every other operation.
    EXPECT_TRUE(listed && listed->empty());
    for (const Op op : {Op::Sign, Op::Authorize, Op::Generate, Op::Fetch, Op::ActiveWindow}) {
      const auto failed = co_await call(*phone_, op);
      EXPECT_TRUE(failed && failed->display() == "phone unavailable");
    }
  });
  EXPECT_TRUE(radio_->searches.empty());
  EXPECT_FALSE(flag_->load());
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(LinkTest, DropLinkWithoutALinkLogsNothingAndLeavesTheFlag) {
  // The flag is set by hand to check that drop_link without a link does not clear it.
  flag_->store(true);  // a reader may see the flag ahead of the link
  block([&]() -> asio::awaitable<void> { co_await phone_->drop_link(); });
  EXPECT_TRUE(flag_->load());
  EXPECT_TRUE(radio_->disconnected.empty());
  EXPECT_TRUE(log_.events().empty());
}

// Both list calls are held at the gate until both have reached the phone, then both fail as phone
// unavailable together.
TEST_F(LinkTest, ConcurrentFailuresDisconnectOnce) {
  auto fake = std::make_shared<FakePhone>();
  fake->failure = Error::phone_unavailable();
  fake->gate = std::make_shared<async::Notifier>();
  radio_->script.push_back(paired_phone("phone", fake));
  block([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await phone_->attempt());
    int answered = 0;
    const auto list = [](std::shared_ptr<ReconnectingPhone> phone,
                         int* answered) -> asio::awaitable<void> {
      const auto listed = co_await phone->list_identities();
      EXPECT_TRUE(listed && listed->empty());
      ++*answered;
    };
    auto first = async::spawn(co_await asio::this_coro::executor, list(phone_, &answered));
    auto second = async::spawn(co_await asio::this_coro::executor, list(phone_, &answered));
    const auto both_asked = [&] { return fake->list_calls == 2; };
    EXPECT_TRUE(co_await eventually(both_asked, 10s));
    // Two notifies release the two waiting callers, one each.
    fake->gate->notify();
    fake->gate->notify();
    const auto both_answered = [&] { return answered == 2; };
    EXPECT_TRUE(co_await eventually(both_answered, 10s));
  });
  // Only the first failure disconnects and logs; the second finds the link already dropped.
  EXPECT_EQ(radio_->disconnected.size(), 1u);
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 1u);
  EXPECT_FALSE(flag_->load());
}

// bluetoothd takes about 2 s to disconnect, and one that is frozen the call's whole deadline:
// the answer of an operation that dropped the link waits for neither.
TEST_F(LinkTest, AnOperationThatDropsTheLinkAnswersBeforeThePhoneIsDisconnected) {
  // Designated initialisers leave the other timings at their defaults; only the attempt below
  // links, no task runs.
  make(nullptr, Timings{.refresh_interval = 60s});
  // Longer than any answer should take, so waiting for the disconnect would show in the elapsed
  // time.
  radio_->disconnect_time = 3s;
  auto fake = std::make_shared<FakePhone>();
  fake->failure = Error::timeout("no answer from the phone");
  radio_->script.push_back(paired_phone("phone", fake));
  block([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await phone_->attempt());
    const auto asked = Clock::now();
    // list_identities drops on a timeout, so the link is dropped and the error comes back.
    EXPECT_FALSE(co_await phone_->list_identities());
    EXPECT_LT(Clock::now() - asked, radio_->disconnect_time);
    EXPECT_EQ(radio_->disconnected, std::vector<std::string>{"phone"});
    // The disconnect has started but not finished when the answer arrives.
    EXPECT_TRUE(radio_->disconnects_done.empty());
    // A stop still waits for it.
    co_await phone_->disconnect();
    EXPECT_EQ(radio_->disconnects_done.size(), 1u);
  });
}

// bluetoothd takes about 2 s to disconnect. Two operations fail at once: the second finds no
// link and wakes the task, whose next search must still wait for the first one's disconnect.
TEST_F(LinkTest, ANewSearchWaitsUntilTheDroppedLinkIsDisconnected) {
  // A short disconnect, so a search that skipped the wait would plainly start before
  // disconnects_done gets its entry.
  make(nullptr, Timings{.refresh_interval = 60s});
  radio_->disconnect_time = 300ms;
  auto fake = std::make_shared<FakePhone>();
  fake->failure = Error::phone_unavailable();
  fake->gate = std::make_shared<async::Notifier>();
  radio_->script.push_back(paired_phone("phone", fake));
  // The second script entry is the phone the task links to after the drop.
  radio_->script.push_back(paired_phone("phone", std::make_shared<FakePhone>()));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto linked = [&] { return flag_->load(); };
    EXPECT_TRUE(co_await eventually(linked, 10s));
    const auto list = [](std::shared_ptr<ReconnectingPhone> phone) -> asio::awaitable<void> {
      const auto listed = co_await phone->list_identities();
      EXPECT_TRUE(listed && listed->empty());
    };
    auto first = async::spawn(co_await asio::this_coro::executor, list(phone_));
    auto second = async::spawn(co_await asio::this_coro::executor, list(phone_));
    const auto both_asked = [&] { return fake->list_calls == 2; };
    EXPECT_TRUE(co_await eventually(both_asked, 10s));
    fake->gate->notify();
    fake->gate->notify();
    const auto searched_again = [&] { return radio_->searches.size() == 2; };
    EXPECT_TRUE(co_await eventually(searched_again, 10s));
    co_await stop(task);
  });
  ASSERT_EQ(radio_->disconnects_done.size(), 1u);
  ASSERT_EQ(radio_->searches.size(), 2u);
  // The second search may start only once the first link's disconnect has finished.
  EXPECT_GE(radio_->searches[1], radio_->disconnects_done[0]);
}

// The phone's link goes by itself (it left, bluetoothd restarted) while nothing is asked of
// it: the link is dropped and the search starts at once, not at the next failing operation.
TEST_F(LinkTest, ALinkThatGoesByItselfIsDroppedAtOnce) {
  // A long refresh interval keeps refreshes out of this test.
  make(nullptr, Timings{.refresh_interval = 60s});
  auto first = paired_phone("phone", std::make_shared<FakePhone>());
  const auto gone = first.gone;
  radio_->script.push_back(std::move(first));
  radio_->script.push_back(paired_phone("phone", std::make_shared<FakePhone>()));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto linked = [&] { return flag_->load(); };
    EXPECT_TRUE(co_await eventually(linked, 10s));
    // Ends the fake connection's closed() wait, as if the link had gone by itself.
    gone->notify();
    const auto searched_again = [&] { return radio_->searches.size() == 2; };
    EXPECT_TRUE(co_await eventually(searched_again, 10s));
    EXPECT_TRUE(co_await eventually(linked, 10s));
    co_await stop(task);
  });
  // The gone link is still disconnected once, and only one drop is logged.
  EXPECT_EQ(radio_->disconnected, std::vector<std::string>{"phone"});
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 1u);
}

// One attempt refuses the neighbour, disconnects it, then searches again without it and links to
// the paired phone.
TEST_F(LinkTest, RefusedHandshakeIsDisconnectedAndSkippedInTheSameAttempt) {
  auto fake = std::make_shared<FakePhone>();
  radio_->script.push_back(other_phone("neighbour"));
  radio_->script.push_back(paired_phone("mine", fake));
  block([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await phone_->attempt());
    const auto client = phone_->current();
    EXPECT_EQ(client, fake);
  });
  EXPECT_TRUE(flag_->load());
  // The first search excludes nothing; the second leaves out the refused neighbour.
  EXPECT_EQ(radio_->excluded, (std::vector<std::vector<std::string>>{{}, {"neighbour"}}));
  EXPECT_EQ(radio_->disconnected, std::vector<std::string>{"neighbour"});
  // Both handshakes, refused and accepted, pin the same paired phone static key.
  EXPECT_EQ(radio_->pinned_keys, (std::vector<Bytes>(2, pairing().phone_static_key)));
  const auto refused = log_.find("not this workstation's phone", logging::Level::Debug);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("peripheral"), "neighbour");
  EXPECT_EQ(*refused[0].field("error"), "verification failed: handshake refused");
  const auto connected = log_.find("connected to the paired phone", logging::Level::Info);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(*connected[0].field("peripheral"), "mine");
  // The log target of the link's messages.
  EXPECT_EQ(connected[0].target, "vemrid::link");
}

// Each refused peripheral joins the exclusion list; after four rounds the attempt fails, and the
// next attempt forgets the exclusions.
TEST_F(LinkTest, FourRefusedHandshakesEndTheAttemptAndTheNextStartsAfresh) {
  for (const char* id : {"a", "b", "c", "d"}) radio_->script.push_back(other_phone(id));
  radio_->script.push_back(paired_phone("e", std::make_shared<FakePhone>()));
  block([&]() -> asio::awaitable<void> {
    const auto attempted = co_await phone_->attempt();
    EXPECT_TRUE(!attempted && attempted.error().display() == "phone unavailable");
    const auto client = phone_->current();
    EXPECT_FALSE(client);
    const auto again = co_await phone_->attempt();
    EXPECT_TRUE(again);
  });
  EXPECT_EQ(radio_->excluded,
            (std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b"}, {"a", "b", "c"}, {}}));
  EXPECT_EQ(radio_->disconnected, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The second round's search fails on its own, which ends the attempt with that error; the third
// script entry is never searched.
TEST_F(LinkTest, SearchFailureEndsTheAttemptInAnyRound) {
  radio_->script.push_back(other_phone("a"));
  radio_->script.push_back(fail(Error::protocol("no Bluetooth adapter")));
  radio_->script.push_back(paired_phone("b", std::make_shared<FakePhone>()));
  block([&]() -> asio::awaitable<void> {
    const auto attempted = co_await phone_->attempt();
    EXPECT_TRUE(!attempted &&
                attempted.error().display() == "protocol violation: no Bluetooth adapter");
  });
  // Two searches: the refused peripheral's and the failing one.
  EXPECT_EQ(radio_->searches.size(), 2u);
  EXPECT_FALSE(flag_->load());
}

// The state directory would lie under a regular file, so it cannot be created; the attempt fails
// before any search.
TEST_F(LinkTest, UnusableStateDirectoryEndsTheAttemptBeforeTheRadio) {
  const auto file = dir_.path() / "file";
  { std::ofstream(file) << "x"; }
  radio_ = std::make_shared<Radio>();
  std::tie(phone_, flag_) =
      ReconnectingPhone::create(runtime_.executor(), file / "state", pairing(), nullptr,
                                std::make_unique<FakeConnector>(radio_), kFast);
  block([&]() -> asio::awaitable<void> {
    const auto attempted = co_await phone_->attempt();
    EXPECT_TRUE(!attempted && attempted.error().is(Error::Kind::Protocol));
  });
  EXPECT_TRUE(radio_->searches.empty());
}

// A damaged key file keeps the agent without a phone until someone mends it: its cause is
// said once at WARN, and again only when it changes.
TEST_F(LinkTest, DamagedKeyFileIsWarnedOnceWhileItStaysTheSame) {
  // One byte short of the 32 the key loader requires.
  const auto key_file = dir_.path() / "workstation.key";
  { std::ofstream(key_file) << std::string(31, 'k'); }
  const std::string short_key = "malformed message: static private key must be 32 bytes";
  const std::string unreadable = "protocol violation: cannot read private state";
  // Counts "no phone yet" lines carrying the given error, to know several attempts have met the
  // same cause.
  const auto waits_with = [&](const std::string& error) {
    return std::ranges::count_if(log_.find("no phone yet", logging::Level::Debug),
                                 [&](const auto& e) { return *e.field("error") == error; });
  };
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    // Three waits with the short key, yet the test expects only one WARN for it.
    const auto waited_short = [&] { return waits_with(short_key) >= 3; };
    EXPECT_TRUE(co_await eventually(waited_short, 10s));
    // The test and the reconnect task share one thread: no attempt runs between these two.
    std::filesystem::remove(key_file);
    // A directory in the key file's place changes the cause to an unreadable file, which earns a
    // second WARN.
    std::filesystem::create_directory(key_file);
    const auto waited_unreadable = [&] { return waits_with(unreadable) >= 3; };
    EXPECT_TRUE(co_await eventually(waited_unreadable, 10s));
    co_await stop(task);
  });
  const auto warnings = log_.find("cannot load the workstation identity");
  // Two warnings: one per distinct cause, however many attempts met each.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) EXPECT_EQ(warning.level, logging::Level::Warn);
  EXPECT_EQ(*warnings[0].field("error"), short_key);
  EXPECT_EQ(*warnings[1].field("error"), unreadable);
  // The warning names the state directory it tried to load from.
  EXPECT_EQ(*warnings[0].field("dir"), dir_.path().string());
  EXPECT_TRUE(radio_->searches.empty());
  // The link never writes a new key over the broken one.
  EXPECT_TRUE(std::filesystem::is_directory(key_file)) << "never replaced";
}

// Four refreshes: one without a link, a new generation 3, the same bundle again, then three bytes
// that cannot be a signed bundle.
TEST_F(LinkTest, RefreshStoresVerifiedMetadataAndLogsTheOutcome) {
  make(cache());
  auto fake = std::make_shared<FakePhone>();
  radio_->script.push_back(paired_phone("phone", fake));
  block([&]() -> asio::awaitable<void> {
    // Fails as phone unavailable, logged at WARN.
    co_await phone_->refresh_metadata();  // no link: the fetch fails
    EXPECT_TRUE(co_await phone_->attempt());
    fake->metadata = signed_bundle(3);
    // Generation 3 is verified and cached, logged at INFO.
    co_await phone_->refresh_metadata();
    // The same bundle again leaves the cache as it is, logged at DEBUG.
    co_await phone_->refresh_metadata();
    fake->metadata = {1, 2, 3};
    // Three bytes are too short to carry a signature, so the cache refuses them at WARN.
    co_await phone_->refresh_metadata();
  });
  const auto not_fetched =
      log_.find("could not fetch metadata; the cache may go stale", logging::Level::Warn);
  ASSERT_EQ(not_fetched.size(), 1u);
  EXPECT_EQ(*not_fetched[0].field("error"), "phone unavailable");
  const auto cached = log_.find("metadata verified and cached", logging::Level::Info);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(*cached[0].field("generation"), "3");
  EXPECT_EQ(log_.count("metadata unchanged", logging::Level::Debug), 1u);
  const auto refused = log_.find("metadata was not accepted", logging::Level::Warn);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("error"), "malformed message: metadata is too short to be signed");
  // A refused bundle neither drops the link nor clears the flag.
  EXPECT_TRUE(flag_->load());  // a refused bundle leaves the link alone
  // A second cache instance over the same directory reads generation 3, so the verified bundle was
  // stored on disk.
  EXPECT_EQ(cache()->freshness(signer_.public_key(), vemrid::metadata_cache::now_unix()).generation,
            3u);
}

// The task fetches once right after linking, then once per 300 ms refresh interval, with no
// further search.
TEST_F(LinkTest, MetadataIsFetchedRightAfterConnectingAndAtEveryInterval) {
  make(cache());
  auto fake = std::make_shared<FakePhone>();
  fake->metadata = signed_bundle(1);
  radio_->script.push_back(paired_phone("phone", fake));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto refreshed = [&] { return fake->fetches.size() >= 3; };
    EXPECT_TRUE(co_await eventually(refreshed, 10s));
    co_await stop(task);
  });
  ASSERT_GE(fake->fetches.size(), 3u);
  // The first fetch follows the link without waiting a whole interval.
  EXPECT_LT(fake->fetches[0] - radio_->searches[0], kFast.refresh_interval);
  EXPECT_GE(fake->fetches[1] - fake->fetches[0], kFast.refresh_interval);
  EXPECT_GE(fake->fetches[2] - fake->fetches[1], kFast.refresh_interval);
  EXPECT_EQ(radio_->searches.size(), 1u);
  // Only the first fetch is new; later identical bundles log as unchanged.
  EXPECT_EQ(log_.count("metadata verified and cached"), 1u);
  EXPECT_GE(log_.count("metadata unchanged"), 2u);
}

// A wake-up stored before the link exists ends the first linked wait early, but only a full
// interval triggers the next fetch.
TEST_F(LinkTest, WakeUpStoredDuringAnAttemptEndsTheFirstLinkedWaitWithoutARefresh) {
  make(cache(), Timings{.refresh_interval = 1s});
  auto fake = std::make_shared<FakePhone>();
  fake->metadata = signed_bundle(1);
  radio_->script.push_back(paired_phone("phone", fake));
  // No link is installed yet while the handshake runs: this only stores a wake-up.
  radio_->during_handshake = [phone = phone_.get()] { return phone->drop_link(); };
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto fetched_once = [&] { return fake->fetches.size() == 1; };
    EXPECT_TRUE(co_await eventually(fetched_once, 10s));
    // Longer than the wait a stored wake-up would cut short, but shorter than the 1 s interval.
    co_await async::sleep(400ms);
    EXPECT_EQ(fake->fetches.size(), 1u) << "a wake-up must not refresh";
    const auto fetched_twice = [&] { return fake->fetches.size() == 2; };
    EXPECT_TRUE(co_await eventually(fetched_twice, 10s));
    co_await stop(task);
  });
  ASSERT_EQ(fake->fetches.size(), 2u);
  // The second fetch comes a full interval after the first, despite the early wake-up.
  EXPECT_GE(fake->fetches[1] - fake->fetches[0], 1s);
  EXPECT_EQ(radio_->searches.size(), 1u);
  // The wake-up did not drop the link: one search, no drop logged.
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 0u);
}

// A failed query while the task sits in its linked wait drops the link and wakes the task at once,
// not after the 60 s interval.
TEST_F(LinkTest, ADropWhileLinkedWakesTheTaskToReconnectAtOnce) {
  make(nullptr, Timings{.refresh_interval = 60s});
  auto first = std::make_shared<FakePhone>();
  auto second = std::make_shared<FakePhone>();
  radio_->script.push_back(paired_phone("phone", first));
  radio_->script.push_back(paired_phone("phone", second));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto linked = [&] { return flag_->load(); };
    EXPECT_TRUE(co_await eventually(linked, 10s));
    // Gives the task time to finish its first refresh and enter the linked wait.
    co_await async::sleep(50ms);  // the task is in its linked wait now
    first->failure = Error::timeout("no answer from the phone");
    const auto listed = co_await phone_->list_identities();
    EXPECT_FALSE(listed);
    const auto searched_again = [&] { return radio_->searches.size() == 2; };
    EXPECT_TRUE(co_await eventually(searched_again, 5s));
    EXPECT_TRUE(co_await eventually(linked, 10s));
    const auto client = phone_->current();
    // The new link carries the second scripted phone.
    EXPECT_EQ(client, second);
    co_await stop(task);
  });
  EXPECT_EQ(radio_->disconnected, std::vector<std::string>{"phone"});
}

// Five failed searches pause 40, 80, 160, 160, 160 ms; then a phone that is gone at once makes the
// next search immediate, and after it the pause restarts at 40 ms.
TEST_F(LinkTest, FailedAttemptsBackOffAndADroppedLinkIsRetriedAtOnce) {
  // With a cache, the task fetches right after linking, which is the call that finds this phone
  // gone.
  make(cache());
  for (int i = 0; i < 5; ++i) radio_->script.push_back(fail(Error::phone_unavailable()));
  // This phone goes away right away: the fetch after connecting finds it gone.
  auto gone = std::make_shared<FakePhone>();
  gone->failure = Error::phone_unavailable();
  // Search 5 links this phone; its fetch fails as phone unavailable, which drops the link.
  radio_->script.push_back(paired_phone("phone", gone));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    // Eight searches give the seven gaps checked below; the script runs out after six, so later
    // searches fail as phone unavailable.
    const auto kept_searching = [&] { return radio_->searches.size() >= 8; };
    EXPECT_TRUE(co_await eventually(kept_searching, 10s));
    co_await stop(task);
  });
  ASSERT_GE(radio_->searches.size(), 8u);
  const auto gap = [&](std::size_t i) { return radio_->searches[i + 1] - radio_->searches[i]; };
  // Pauses after searches 0 through 4, the failed ones: doubling from 40 ms until capped at 160
  // ms.
  const Clock::duration pauses[] = {40ms, 80ms, 160ms, 160ms, 160ms};
  for (std::size_t i = 0; i < std::size(pauses); ++i) EXPECT_GE(gap(i), pauses[i]) << i;
  // Gap 5 follows the link's drop: no pause at all.
  EXPECT_LT(gap(5), 40ms) << "a dropped link is retried without a pause";
  EXPECT_GE(gap(6), 40ms);
  // Gap 6 follows the first failure after a link: the back-off is back at 40 ms, not at 160.
  EXPECT_LT(gap(6), 160ms) << "a link resets the back-off";
  EXPECT_EQ(log_.count("link to the phone dropped; reconnecting"), 1u);
  const auto waiting = log_.find("no phone yet", logging::Level::Debug);
  ASSERT_GE(waiting.size(), 6u);
  EXPECT_EQ(*waiting[0].field("error"), "phone unavailable");
  // Each wait line carries the pause it is about to take.
  EXPECT_NE(waiting[0].field("backoff_secs"), nullptr);
}

// The phone came back, an adapter was switched on: the back-off ends then, not when its pause
// is over.
TEST_F(LinkTest, ABackOffEndsWhenTheRadioChanges) {
  // A 20 s initial pause: only the radio change can make the second search start within the 5 s
  // checked below.
  make(nullptr, Timings{.initial_backoff = 20s, .max_backoff = 60s, .search_window = 1s});
  radio_->script.push_back(fail(Error::phone_unavailable()));
  radio_->script.push_back(paired_phone("phone", std::make_shared<FakePhone>()));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto searched = [&] { return radio_->searches.size() == 1; };
    EXPECT_TRUE(co_await eventually(searched, 10s));
    co_await async::sleep(50ms);  // in its back-off now
    // Ends the connector's wait_for_change with true, which ends the back-off pause.
    radio_->change->notify();
    const auto linked = [&] { return flag_->load(); };
    EXPECT_TRUE(co_await eventually(linked, 5s));
    co_await stop(task);
  });
  ASSERT_EQ(radio_->searches.size(), 2u);
  EXPECT_LT(radio_->searches[1] - radio_->searches[0], 5s);
}

// Someone asks for the phone while there is no link: the search starts sooner, though never
// sooner than the initial back-off after the last one, however often it is asked.
TEST_F(LinkTest, AnOperationWithoutALinkShortensTheBackOffToItsStart) {
  // Searches at 0, 200 and 600 ms leave an 800 ms pause pending after the third.
  make(nullptr, Timings{.initial_backoff = 200ms, .max_backoff = 30s, .search_window = 1s});
  for (int i = 0; i < 4; ++i) radio_->script.push_back(fail(Error::phone_unavailable()));
  block([&]() -> asio::awaitable<void> {
    const auto task = start();
    const auto three = [&] { return radio_->searches.size() == 3; };
    EXPECT_TRUE(co_await eventually(three, 10s));  // the back-off is at 800 ms now
    // Many calls must not shorten the pause below the 200 ms initial back-off, nor start several
    // searches.
    for (int i = 0; i < 20; ++i) {
      const auto listed = co_await phone_->list_identities();
      EXPECT_TRUE(listed && listed->empty());
    }
    const auto four = [&] { return radio_->searches.size() == 4; };
    EXPECT_TRUE(co_await eventually(four, 10s));
    co_await stop(task);
  });
  ASSERT_GE(radio_->searches.size(), 4u);
  const auto gap = radio_->searches[3] - radio_->searches[2];
  EXPECT_GE(gap, 200ms);
  // Below 700 ms, well short of the 800 ms pause the back-off had reached.
  EXPECT_LT(gap, 700ms);
}

// What the layer below said of a failed search goes on the attempt's one DEBUG line, however
// often the search met it; an attempt without a cause has none.
TEST_F(LinkTest, NoPhoneYetCarriesTheCauseOfTheSearchsFailure) {
  // Tiny pauses so the two failed attempts and the link happen within moments.
  make(nullptr, Timings{.initial_backoff = 10ms, .max_backoff = 20ms, .search_window = 1s});
  const std::string cause =
      "protocol violation: cannot start scanning (org.bluez.Error.NotReady: Resource Not Ready)";
  // Only the first failure carries a cause; the second carries none.
  radio_->script.push_back(fail(Error::phone_unavailable().with_cause(cause)));
  radio_->script.push_back(fail(Error::phone_unavailable()));
  radio_->script.push_back(paired_phone("phone", std::make_shared<FakePhone>()));
  run_until_linked();
  const auto waiting = log_.find("no phone yet", logging::Level::Debug);
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(*waiting[0].field("error"), "phone unavailable");
  ASSERT_NE(waiting[0].field("cause"), nullptr);
  EXPECT_EQ(*waiting[0].field("cause"), cause);
  // The second wait line has no cause field at all, not an empty one.
  EXPECT_EQ(waiting[1].field("cause"), nullptr);
}

// Bluetooth missing is said at WARN once with its cause, again when the cause changes, and
// its return at INFO.
TEST_F(LinkTest, ARadioProblemIsWarnedOnceForEachCause) {
  // Problems are queued one per failed search, so each of the four protocol failures reads one
  // entry.
  make(nullptr, Timings{.initial_backoff = 10ms, .max_backoff = 20ms, .search_window = 1s});
  for (int i = 0; i < 4; ++i)
    radio_->script.push_back(fail(Error::protocol("no bluetooth adapter")));
  radio_->script.push_back(fail(Error::phone_unavailable()));
  radio_->script.push_back(paired_phone("phone", std::make_shared<FakePhone>()));
  // Two distinct causes among four failures make two warnings; the fifth search finds the queue
  // empty, so the connector reports no problem, and the test expects the single INFO about the
  // radio's return.
  radio_->problems = {"no system bus", "no system bus", "no bluetooth adapter",
                      "no bluetooth adapter"};
  run_until_linked();
  const auto warnings = log_.find("bluetooth unavailable; waiting for it", logging::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*warnings[0].field("cause"), "no system bus");
  EXPECT_EQ(*warnings[1].field("cause"), "no bluetooth adapter");
  EXPECT_EQ(log_.count("bluetooth available again", logging::Level::Info), 1u);
}

}  // namespace
