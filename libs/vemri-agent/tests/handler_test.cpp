/*
 * Tests ConnectionHandler by serving one end of a socket pair while the test writes framed agent
 * messages on the other and reads the answers. FakePhone lists keys, records every sign request
 * and answers, declines or never answers; FakeVerifier passes a host-key signature only when it is
 * "ok"; a lambda in the fixture stands in for checking the returned signature against the key.
 * Phone, registry, in-flight mark and log capture live in the fixture, so they outlast each
 * start() and are shared by handlers started again or side by side. Cases cover framing limits,
 * identity listing, choice of signature algorithm, refusals, the signing time limit, session
 * binding across connections, in-flight marks and failures of the byte stream.
 */
#include "vemri_agent/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "log/log.hpp"
#include "run.hpp"
#include "sshkey/wire.hpp"
#include "test_support/hostile_text.hpp"
#include "test_support/unfinished_reads.hpp"
#include "vemri_agent/codec.hpp"

namespace {

namespace asio = boost::asio;
using vemri_agent::endpoint::AgentStream;
using vemri_agent::handler::ConnectionHandler;
using vemri_agent::handler::LockedRegistry;
using vemri_agent::phone::SignRequest;
using vemri_agent::testing::run;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyMetadata;
using vemri_core::KeyState;
using vemri_core::Result;
using vemri_core::SignatureAlgorithm;
using vemri_core::Status;

// Reply bodies compared byte for byte: a bare failure, a bare success and an extension failure.
const Bytes kFailure = {5};
const Bytes kSuccess = {6};
const Bytes kExtensionFailure = {28};
// What the fake phone returns by default, and also what the fixture's check accepts by default.
const Bytes kGoodSignature = {'s', 'i', 'g'};

// The comment is derived from the id, so "ed" gets "ed comment".
KeyMetadata key(std::string id, Bytes blob, KeyAlgorithm algorithm,
                KeyState state = KeyState::Active) {
  KeyMetadata k;
  k.key_id = {std::move(id)};
  k.comment = k.key_id.text + " comment";
  k.public_key = std::move(blob);
  k.algorithm = algorithm;
  k.state = state;
  return k;
}

const KeyMetadata kEd25519 = key("ed", {1, 1, 1}, KeyAlgorithm::ed25519());
const KeyMetadata kRsa = key("rsa", {2, 2, 2}, KeyAlgorithm::rsa(3072));
// Listed by the phone but, as the tests show, left out of identities and refused for signing
// without a word.
const KeyMetadata kDeleted = key("gone", {3, 3, 3}, KeyAlgorithm::ed25519(), KeyState::Deleted);

// A phone that lists what it is told to, records every sign request and answers it as told.
class FakePhone : public vemri_agent::phone::PhoneClient {
 public:
  // Answer gives signature, Decline fails with "user said no", and Silent waits so that only the
  // handler's time limit ends the request.
  enum class Signing { Answer, Decline, Silent };

  asio::awaitable<Result<std::vector<KeyMetadata>>> list_identities() override {
    // An unset list fails with phone_unavailable, unlike an empty vector, which is a successful
    // list of no keys.
    if (!keys) co_return vemri_core::fail(Error::phone_unavailable());
    co_return *keys;
  }
  asio::awaitable<Result<Bytes>> sign(SignRequest request) override {
    // Recorded before answering, so tests see requests that are then declined or left unanswered
    // as well.
    requests.push_back(std::move(request));
    switch (signing) {
      case Signing::Answer: co_return signature;
      case Signing::Decline: co_return vemri_core::fail(Error::declined("user said no"));
      case Signing::Silent: break;
    }
    // An hour is far beyond any time limit these tests give the handler.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return vemri_core::fail(Error::phone_unavailable());
  }

  // Two active keys and one deleted, in this order.
  std::optional<std::vector<KeyMetadata>> keys = std::vector<KeyMetadata>{kEd25519, kRsa, kDeleted};
  Signing signing = Signing::Answer;
  Bytes signature = kGoodSignature;
  std::vector<SignRequest> requests;
};

// Accepts a host-key signature that is exactly "ok".
class FakeVerifier : public vemri_protocol::agent::HostKeyVerifier {
 public:
  Status verify_host_key_signature(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                   std::span<const std::uint8_t> signature) const override {
    // Compares the signature's bytes as text; anything else, such as "forged", fails with a
    // verification error.
    if (sshkey::wire::as_text(signature) == "ok") return {};
    return vemri_core::fail(Error::verification("session binding: host key signature is invalid"));
  }
};

// The type byte the tests use for sign requests, then the key blob and the data to sign as wire
// strings, then the flags word.
Bytes sign_request(const Bytes& blob, const Bytes& data, std::uint32_t flags) {
  sshkey::wire::Writer w;
  w.u8(13);
  EXPECT_TRUE(w.string(blob) && w.string(data));
  w.u32(flags);
  return w.take();
}

// Host key, session id and host-key signature as wire strings, then the forwarding byte; only a
// signature of "ok" passes FakeVerifier.
Bytes session_bind_contents(std::string_view session_id, std::string_view signature,
                            std::uint8_t forwarding = 0, std::string_view host_key = "hostkey") {
  sshkey::wire::Writer w;
  EXPECT_TRUE(w.string(host_key) && w.string(session_id) && w.string(signature));
  w.u8(forwarding);
  return w.take();
}

// The extension's contents follow the name as raw bytes, not as a string of their own.
Bytes extension_request(std::string_view name, const Bytes& contents) {
  sshkey::wire::Writer w;
  w.u8(27);
  EXPECT_TRUE(w.string(name));
  w.raw(contents);
  return w.take();
}

// An SSH user-authentication request over the given session, as a client asks it signed.
Bytes userauth_data(std::string_view session_id) {
  sshkey::wire::Writer w;
  EXPECT_TRUE(w.string(session_id));
  w.u8(50);
  EXPECT_TRUE(w.string(std::string_view("user")) && w.string(std::string_view("ssh-connection")) &&
              w.string(std::string_view("publickey-hostbound-v00@openssh.com")));
  w.u8(1);
  EXPECT_TRUE(w.string(std::string_view("ssh-ed25519")) && w.string(kEd25519.public_key) &&
              w.string(std::string_view("hostkey")));
  return w.take();
}

// One handler serving one end of a socket pair; the test speaks through the other end.
class Handler : public ::testing::Test {
 protected:
  // (Re)starts the handler on a fresh socket pair; a handler still serving is first ended by
  // closing its client, since its task refers to it until it has finished.
  void start(std::chrono::milliseconds sign_timeout = std::chrono::seconds(120)) {
    if (served_.valid()) {
      client_.close();
      finish();
    }
    // A new pair each time, so a test that starts again talks to a fresh connection while phone,
    // registry and log stay.
    client_ = AgentStream(io_);
    auto server = std::make_unique<AgentStream>(io_);
    asio::local::connect_pair(client_, *server);
    // Kept in handler_ so tests can read last_session_bind() while it serves.
    handler_ = make_handler(sign_timeout);
    served_ = asio::co_spawn(io_, handler_->run(std::move(server)), asio::use_future);
  }
  std::unique_ptr<ConnectionHandler<FakeVerifier>> make_handler(
      std::chrono::milliseconds sign_timeout) {
    // The check records each algorithm and fails unless the signature equals accepted_signature_
    // and both data and blob are non-empty.
    return std::make_unique<ConnectionHandler<FakeVerifier>>(
        phone_, registry_, FakeVerifier{},
        [this](std::span<const std::uint8_t> blob, SignatureAlgorithm algorithm,
               std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
          checked_algorithms_.push_back(algorithm);
          if (!std::ranges::equal(signature, accepted_signature_) || data.empty() || blob.empty()) {
            return Status(vemri_core::fail(
                Error::verification("returned signature does not verify against the key")));
          }
          return Status{};
        },
        sign_timeout, in_flight_mark_);
  }
  void SetUp() override { start(); }
  void TearDown() override {
    // Closing the client ends a handler waiting for the next frame, so finish() can collect its
    // status.
    client_.close();
    finish();
  }

  // Sends one request body and reads the one answer body.
  Bytes exchange(const Bytes& body) { return exchange(client_, body); }
  Bytes exchange(AgentStream& client, const Bytes& body) {
    // run drives io_ until this coroutine has written the request and read one answer.
    return run(io_, [&]() -> asio::awaitable<Bytes> {
      EXPECT_TRUE((co_await vemri_agent::codec::write_message(client, body)).has_value());
      auto answer = co_await vemri_agent::codec::read_message(client);
      EXPECT_TRUE(answer.has_value() && answer->has_value());
      // Empty when the read failed or no message came, so the EXPECT above has already marked the
      // test failed.
      co_return answer&&* answer ? **answer : Bytes{};
    }());
  }
  // Writes raw bytes, then optionally closes the client's end, and gives how the handler ended.
  Status send_raw_and_finish(const Bytes& bytes, bool close) {
    asio::write(client_, asio::buffer(bytes));
    // Left open, the handler ends only if it rejects what it has read; otherwise settle waits out
    // its deadline.
    if (close) client_.close();
    return finish();
  }
  // With nothing spawned there is no status to wait for, which counts as success.
  Status finish() { return served_.valid() ? settle(served_) : Status{}; }
  // Runs the handlers until one of them has ended, and gives how it ended.
  Status settle(std::future<Status>& served) {
    // io_ may have stopped after running out of work, and a stopped context runs nothing until
    // restarted.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Steps of ten milliseconds, for ten seconds at most, so a handler that never ends fails the
    // test rather than hanging it.
    while (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return served.get();
  }

  asio::io_context io_;
  AgentStream client_{io_};
  std::shared_ptr<FakePhone> phone_ = std::make_shared<FakePhone>();
  std::shared_ptr<LockedRegistry> registry_ = std::make_shared<LockedRegistry>();
  std::unique_ptr<ConnectionHandler<FakeVerifier>> handler_;
  std::future<Status> served_;
  std::vector<SignatureAlgorithm> checked_algorithms_;
  Bytes accepted_signature_ = kGoodSignature;
  vemri_agent::handler::InFlightMark in_flight_mark_;
  logging::Capture log_;
};

// A four-byte big-endian length: header(5) is {0, 0, 0, 5} and header(262145) is {0, 4, 0, 1}.
Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST_F(Handler, ClosingWithinTheHeaderEndsQuietly) {
  // Zero to three bytes of a header, then the close: an end before a whole header is a quiet
  // success with nothing logged.
  for (std::size_t sent = 0; sent <= 3; ++sent) {
    start();
    EXPECT_TRUE(send_raw_and_finish(Bytes(sent, 0), true).has_value()) << sent;
  }
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(Handler, FramingLimits) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool close;
    Error error;
  } cases[] = {
      {"zero length", header(0), false, Error::malformed("zero-length agent message")},
      // Nothing follows the header and the stream stays open: only a refusal before reading
      // the body lets the handler finish.
      {"one above the limit", header(262145), false,
       Error::protocol("agent message exceeds the size limit")},
      {"body cut short",
       [] {
         // The header announces five bytes but only one follows before the close.
         auto b = header(5);
         b.push_back(11);
         return b;
       }(),
       true, Error::protocol("agent socket truncated mid-message")},
  };
  for (const auto& c : cases) {
    start();
    const auto ended = send_raw_and_finish(c.bytes, c.close);
    ASSERT_FALSE(ended.has_value()) << c.what;
    EXPECT_EQ(ended.error(), c.error) << c.what;
  }
}

TEST_F(Handler, LargestBodyIsServed) {
  // 262144 is the largest body accepted; one byte more is the "one above the limit" case, refused
  // before the body is read.
  Bytes body(262144, 0xAA);
  body[0] = 11;  // identities; the rest of the body is ignored
  const auto answer = exchange(body);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], 12);
}

// Many clients that announce the largest body and send only a little of it: together they
// hold about what they sent, not what they announced.
TEST(Codec, UnfinishedFramesHoldAboutWhatTheySent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one measured here";
#endif
  // 64 clients each announce 262144 bytes and send 5000 of them.
  constexpr std::size_t kClients = 64;
  constexpr std::size_t kSent = 5000;
  auto bytes = header(262144);
  bytes.resize(bytes.size() + kSent, 0xAA);
  const auto reads = test_support::unfinished_reads(kClients, bytes, [](AgentStream& stream) {
    return vemri_agent::codec::read_message(stream);
  });
  // The bound is 8 bytes held per byte sent, 40000 per client, well below the 262144 that
  // reserving the announced size would take.
  EXPECT_LT(reads.held, kClients * 8 * kSent) << "held per client: " << reads.held / kClients;
  for (const auto& ended : reads.results) {
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), Error::protocol("agent socket truncated mid-message"));
  }
}

TEST_F(Handler, UndecodableAndUnsupportedRequestsFailAndTheConnectionGoesOn) {
  // The sign request's type byte with nothing after it fails to decode at the first string; the
  // answer is a failure and the connection stays open.
  EXPECT_EQ(exchange({13}), kFailure);
  ASSERT_EQ(log_.count("malformed agent message"), 1u);
  EXPECT_EQ(log_.find("malformed agent message")[0].level, logging::Level::Debug);
  EXPECT_EQ(*log_.find("malformed agent message")[0].field("error"),
            "malformed message: truncated string");

  // Message types the handler refuses as unsupported rather than as malformed, each with a debug
  // event naming the type.
  for (const std::uint8_t type : {17, 18, 19, 22, 23}) {
    log_.clear();
    EXPECT_EQ(exchange({type}), kFailure) << int(type);
    const auto refused = log_.find("refusing unsupported agent message");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, logging::Level::Debug);
    EXPECT_EQ(refused[0].target, "vemri_agent::handler");
    EXPECT_EQ(*refused[0].field("message_type"), std::to_string(type));
  }
  // After all those failures the same connection still lists identities.
  EXPECT_EQ(exchange({11})[0], 12);
}

TEST_F(Handler, IdentitiesListOnlyActiveKeysInPhoneOrder) {
  sshkey::wire::Writer expected;
  // Count 2: the deleted key is left out, and the others keep the phone's order.
  expected.u8(12).u32(2);
  for (const auto* k : {&kEd25519, &kRsa}) {
    ASSERT_TRUE(expected.string(k->public_key) && expected.string(k->comment));
  }
  EXPECT_EQ(exchange({11}), expected.bytes());

  phone_->keys = std::vector<KeyMetadata>{};
  // An empty list is a successful answer with a zero count.
  EXPECT_EQ(exchange({11}), (Bytes{12, 0, 0, 0, 0}));

  // An unset list makes the phone fail, which the handler answers with a failure and a warning.
  phone_->keys.reset();
  EXPECT_EQ(exchange({11}), kFailure);
  const auto failed = log_.find("identity enumeration failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Warn);
  EXPECT_EQ(*failed[0].field("error"), "phone unavailable");
}

// A comment is the phone's text, printed by the client as it comes: whatever it holds, the
// answer carries it without the characters that steer a terminal or end a line, and the key
// blob byte for byte.
TEST_F(Handler, IdentitiesCarryCommentsWithoutControlCharacters) {
  std::vector<KeyMetadata> keys;
  for (const auto& hostile : test_support::kHostileTexts) {
    // The blob is made of such bytes too, to show only the comment is cleaned and the blob comes
    // back unchanged.
    auto k = key(std::string(hostile.what), {0x1b, 0x0a, 0x7f, 0xc2, 0x9b, 0x00},
                 KeyAlgorithm::ed25519());
    k.comment = hostile.sent;
    keys.push_back(std::move(k));
  }
  phone_->keys = keys;
  const auto answer = exchange({11});
  sshkey::wire::Reader reader(answer);
  ASSERT_EQ(reader.u8().value_or(0), 12);
  // One identity per hostile text, none dropped.
  ASSERT_EQ(reader.u32().value_or(0), std::size(test_support::kHostileTexts));
  for (const auto& hostile : test_support::kHostileTexts) {
    SCOPED_TRACE(hostile.what);
    const auto blob = reader.string();
    const auto comment = reader.string();
    ASSERT_TRUE(blob && comment);
    // All blobs are equal, so each is compared with the first key's.
    EXPECT_TRUE(std::ranges::equal(*blob, keys.front().public_key));
    EXPECT_EQ(sshkey::wire::as_text(*comment), hostile.shown);
  }
  // Nothing follows the last blob and comment.
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST_F(Handler, AlgorithmFollowsKeyTypeAndFlags) {
  struct Case {
    const KeyMetadata* key;
    std::uint32_t flags;
    // An empty algorithm means the request is refused: an RSA key without the 2 or 4 flag, as 0
    // and 1 | 8 are, is refused as SHA-1; with both bits, as in 6, SHA-512 is chosen; ed25519
    // ignores the flags.
    std::optional<SignatureAlgorithm> algorithm;
  } cases[] = {
      {&kRsa, 0, std::nullopt},
      {&kRsa, 2, SignatureAlgorithm::RsaSha2_256},
      {&kRsa, 4, SignatureAlgorithm::RsaSha2_512},
      {&kRsa, 6, SignatureAlgorithm::RsaSha2_512},
      {&kRsa, 1 | 8, std::nullopt},  // other bits are ignored
      {&kEd25519, 0, SignatureAlgorithm::SshEd25519},
      {&kEd25519, 2, SignatureAlgorithm::SshEd25519},
  };
  for (const auto& c : cases) {
    log_.clear();
    phone_->requests.clear();
    const auto answer = exchange(sign_request(c.key->public_key, {9, 9}, c.flags));
    // A refusal never reaches the phone and warns once, naming the key's id.
    if (!c.algorithm) {
      EXPECT_EQ(answer, kFailure) << c.flags;
      EXPECT_TRUE(phone_->requests.empty());
      const auto refused = log_.find("refusing RSA/SHA-1: client requested no SHA-2 upgrade");
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].level, logging::Level::Warn);
      EXPECT_EQ(*refused[0].field("key"), "rsa");
      continue;
    }
    sshkey::wire::Writer expected;
    expected.u8(14);
    ASSERT_TRUE(expected.string(kGoodSignature));
    EXPECT_EQ(answer, expected.bytes());
    ASSERT_EQ(phone_->requests.size(), 1u);
    const auto& request = phone_->requests[0];
    EXPECT_EQ(request.algorithm, *c.algorithm);
    EXPECT_EQ(request.key_id, c.key->key_id);
    EXPECT_EQ(request.public_key, c.key->public_key);
    EXPECT_EQ(request.data, (Bytes{9, 9}));
    EXPECT_FALSE(request.session_bind.has_value());
    // The returned signature was checked with the same algorithm the phone was asked to use.
    EXPECT_EQ(checked_algorithms_.back(), *c.algorithm);
    const auto requested = log_.find("requesting signature");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].level, logging::Level::Info);
    EXPECT_EQ(*requested[0].field("algorithm"), vemri_core::ssh_name(*c.algorithm));
    EXPECT_EQ(*requested[0].field("key"), c.key->key_id.text);
  }
}

TEST_F(Handler, SignRefusals) {
  struct Case {
    const char* what;
    std::function<void(FakePhone&)> arrange;
    Bytes key_blob;
    const char* message;  // the one event logged, or none
    logging::Level level;
  } cases[] = {
      {"deleted key", [](FakePhone&) {}, kDeleted.public_key, nullptr, {}},
      {"unknown key", [](FakePhone&) {}, {7, 7}, nullptr, {}},
      {"key list fails", [](FakePhone& p) { p.keys.reset(); }, kEd25519.public_key,
       "cannot resolve signing key", logging::Level::Warn},
      {"phone declines", [](FakePhone& p) { p.signing = FakePhone::Signing::Decline; },
       kEd25519.public_key, "phone declined or failed to sign", logging::Level::Info},
      {"signature does not verify",
       [](FakePhone& p) {
         p.signature = {'b', 'a', 'd'};
       },
       kEd25519.public_key, "phone returned an invalid signature", logging::Level::Error},
  };
  for (const auto& c : cases) {
    *phone_ = FakePhone{};
    // Each case starts from a default phone, then changes only what it needs.
    c.arrange(*phone_);
    log_.clear();
    EXPECT_EQ(exchange(sign_request(c.key_blob, {1}, 0)), kFailure) << c.what;
    // "requesting signature" is logged whenever the phone is asked, so it is left out and only the
    // refusal's event is counted.
    std::vector<logging::Event> events;
    for (auto& e : log_.events()) {
      if (e.message != "requesting signature") events.push_back(e);
    }
    // Deleted and unknown keys are refused before the phone is asked, and silently.
    if (!c.message) {
      EXPECT_TRUE(events.empty()) << c.what;
      EXPECT_TRUE(phone_->requests.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].level, c.level) << c.what;
  }
  *phone_ = FakePhone{};
  // The same refusals again, this time to check the fields their events carry.
  phone_->signing = FakePhone::Signing::Decline;
  log_.clear();
  exchange(sign_request(kEd25519.public_key, {1}, 0));
  const auto declined = log_.find("phone declined or failed to sign");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(*declined[0].field("error"), "user said no");

  *phone_ = FakePhone{};
  phone_->signature = {'b', 'a', 'd'};
  log_.clear();
  exchange(sign_request(kEd25519.public_key, {1}, 0));
  const auto invalid = log_.find("phone returned an invalid signature");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(*invalid[0].field("key"), "ed");
  EXPECT_EQ(*invalid[0].field("error"),
            "verification failed: returned signature does not verify against the key");
}

TEST_F(Handler, SilentPhoneIsAbandonedAtTheTimeLimit) {
  // A 200 ms limit on the phone; a fresh handler is needed because the limit is fixed when it is
  // made.
  start(std::chrono::milliseconds(200));
  phone_->signing = FakePhone::Signing::Silent;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(sign_request(kEd25519.public_key, {1}, 0)), kFailure);
  // The failure comes no earlier than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  const auto late = log_.find("phone did not respond in time");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, logging::Level::Warn);
  EXPECT_EQ(*late[0].field("timeout_ms"), "200");

  phone_->signing = FakePhone::Signing::Answer;
  // After a timeout the connection serves the next request normally.
  EXPECT_EQ(exchange(sign_request(kEd25519.public_key, {1}, 0))[0], 14);
}

TEST_F(Handler, OnlyTheSessionBindExtensionIsKnown) {
  const auto contents = session_bind_contents("sid", "ok");
  // Names that differ from the known one only in case or by a cut domain get an extension failure,
  // not a plain failure, and log nothing.
  for (const char* name :
       {"Session-Bind@openssh.com", "session-bind@openssh.co", "other@x", "user@example.com"}) {
    EXPECT_EQ(exchange(extension_request(name, contents)), kExtensionFailure) << name;
  }
  EXPECT_TRUE(log_.events().empty());

  // The known name with contents that do not parse: a plain failure, a debug event, and nothing
  // remembered or registered.
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", {1, 2})), kFailure);
  const auto unparseable = log_.find("unparseable session binding");
  ASSERT_EQ(unparseable.size(), 1u);
  EXPECT_EQ(unparseable[0].level, logging::Level::Debug);
  EXPECT_EQ(*unparseable[0].field("error"), "malformed message: session-bind: hostkey");
  EXPECT_FALSE(handler_->last_session_bind().has_value());
  EXPECT_EQ(registry_->registry.size(), 0u);
}

TEST_F(Handler, BindingIsVerifiedRememberedAndFinal) {
  // A well-formed binding whose host-key signature FakeVerifier rejects: refused, nothing
  // registered.
  const auto bad = session_bind_contents("sid-1", "forged");
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", bad)), kFailure);
  ASSERT_EQ(log_.count("session binding refused"), 1u);
  EXPECT_EQ(registry_->registry.size(), 0u);
  EXPECT_FALSE(handler_->last_session_bind().has_value());

  const auto first = session_bind_contents("sid-1", "ok");
  // A verified binding succeeds, is remembered by the connection and adds one registry entry.
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", first)), kSuccess);
  EXPECT_EQ(handler_->last_session_bind(), first);
  EXPECT_EQ(registry_->registry.size(), 1u);

  log_.clear();
  const auto second = session_bind_contents("sid-2", "ok");
  // A second binding on the same connection is refused though it verifies, and the first stays in
  // force.
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", second)), kFailure);
  const auto refused = log_.find("session binding refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::Warn);
  EXPECT_EQ(*refused[0].field("error"),
            "protocol violation: connection already bound for authentication");
  EXPECT_EQ(handler_->last_session_bind(), first);

  // Later signatures carry the first binding and are held to its session.
  EXPECT_EQ(exchange(sign_request(kEd25519.public_key, userauth_data("sid-1"), 0))[0], 14);
  ASSERT_EQ(phone_->requests.size(), 1u);
  EXPECT_EQ(phone_->requests[0].session_bind, first);

  log_.clear();
  // The user-auth data names sid-2 while the connection is bound to sid-1, so the request is
  // refused before the phone is asked.
  EXPECT_EQ(exchange(sign_request(kEd25519.public_key, userauth_data("sid-2"), 0)), kFailure);
  const auto mismatch = log_.find("refusing signing request");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(*mismatch[0].field("reason"),
            "signing payload session id does not match verified binding");
  EXPECT_EQ(phone_->requests.size(), 1u);
}

// A forwarded agent channel arrives on a connection of its own, bound to the login's session.
TEST_F(Handler, SessionIdentifierBindsAgainAcrossConnectionsOnlyUnderItsHostKey) {
  // The login's connection binds the session id "shared".
  const auto login = session_bind_contents("shared", "ok");
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", login)), kSuccess);

  // A new connection with the same registry, as a forwarded agent channel would open.
  start();
  // Forwarding set and the same host key: binding an id already registered is accepted.
  const auto forwarded = session_bind_contents("shared", "ok", 1);
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", forwarded)), kSuccess);
  // Data that is not a user-auth request is still signed, and carries the forwarded binding.
  EXPECT_EQ(exchange(sign_request(kEd25519.public_key, {1, 2, 3}, 0))[0], 14);
  ASSERT_EQ(phone_->requests.size(), 1u);
  EXPECT_EQ(phone_->requests[0].session_bind, forwarded);
  EXPECT_EQ(log_.count("session binding refused"), 0u);

  start();
  // The same id under another host key is refused as a duplicate; the registry still holds its one
  // entry for "shared".
  const auto other_host = session_bind_contents("shared", "ok", 1, "otherkey");
  EXPECT_EQ(exchange(extension_request("session-bind@openssh.com", other_host)), kFailure);
  EXPECT_EQ(*log_.find("session binding refused")[0].field("error"),
            "protocol violation: duplicate session identifier");
  EXPECT_FALSE(handler_->last_session_bind().has_value());
  EXPECT_EQ(registry_->registry.size(), 1u);
}

TEST_F(Handler, PendingSignatureHoldsUpNeitherOtherConnectionsNorBindings) {
  // 500 ms, long enough for the second connection below to be served while the first waits.
  start(std::chrono::milliseconds(500));
  phone_->signing = FakePhone::Signing::Silent;
  EXPECT_EQ(
      exchange(extension_request("session-bind@openssh.com", session_bind_contents("a", "ok"))),
      kSuccess);
  // Framed and written without waiting for an answer, so the first handler sits at the silent
  // phone.
  auto pending = sign_request(kEd25519.public_key, userauth_data("a"), 0);
  const auto length = header(static_cast<std::uint32_t>(pending.size()));
  pending.insert(pending.begin(), length.begin(), length.end());
  asio::write(client_, asio::buffer(pending));

  // A second connection on the same phone and registry is served meanwhile, bindings included.
  AgentStream other_client(io_);
  auto other_server = std::make_unique<AgentStream>(io_);
  asio::local::connect_pair(other_client, *other_server);
  // A second handler on the same phone_ and registry_.
  auto other = make_handler(std::chrono::seconds(120));
  auto other_served = asio::co_spawn(io_, other->run(std::move(other_server)), asio::use_future);
  EXPECT_EQ(exchange(other_client, extension_request("session-bind@openssh.com",
                                                     session_bind_contents("b", "ok"))),
            kSuccess);
  EXPECT_EQ(exchange(other_client, {11})[0], 12);
  EXPECT_EQ(phone_->requests.size(), 1u);  // the first connection's signature is still pending
  other_client.close();
  EXPECT_TRUE(settle(other_served).has_value());

  // The first connection gets its refusal at the time limit.
  std::array<std::uint8_t, 5> answer{};
  // The answer is length 1 and the failure byte, sent only once the 500 ms limit has passed.
  run(io_, [&]() -> asio::awaitable<void> {
    co_await asio::async_read(client_, asio::buffer(answer), asio::use_awaitable);
  }());
  EXPECT_EQ(answer, (std::array<std::uint8_t, 5>{0, 0, 0, 1, 5}));
}

// Counts the marks that are held.
class Counted {
 public:
  // Counts up when a mark is made and down when it is destroyed; not copyable, so each mark is
  // counted once.
  explicit Counted(int& held) : held_(held) { ++held_; }
  ~Counted() { --held_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  int& held_;
};

// A request is in flight from the moment its whole frame has been read until its answer has
// been written: never while the client is idle or has sent only part of a frame.
TEST_F(Handler, OnlyARequestBeingServedIsMarkedInFlight) {
  int held = 0;
  int marked = 0;
  // marked counts every mark taken; held counts those still alive.
  in_flight_mark_ = [&] {
    ++marked;
    return std::make_shared<const Counted>(held);
  };
  // 300 ms, so the 50 ms settling windows below fall well inside the time at the phone.
  start(std::chrono::milliseconds(300));
  phone_->signing = FakePhone::Signing::Silent;
  // Fifty milliseconds of running lets the handler reach its next wait before the test looks.
  const auto settled = [&] {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(50));
  };
  settled();
  EXPECT_EQ(marked, 0) << "idle";

  auto frame = sign_request(kEd25519.public_key, {1}, 0);
  const auto length = header(static_cast<std::uint32_t>(frame.size()));
  frame.insert(frame.begin(), length.begin(), length.end());
  // Half the frame: the length header and part of the body, never a whole request.
  const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
  asio::write(client_, asio::buffer(frame.data(), static_cast<std::size_t>(half)));
  settled();
  EXPECT_EQ(marked, 0) << "half a frame";

  asio::write(client_, asio::buffer(frame.data() + half, frame.size() - half));
  settled();
  EXPECT_EQ(phone_->requests.size(), 1u);
  // One mark alive while the request waits at the phone.
  EXPECT_EQ(held, 1) << "at the phone";

  // Failure once the phone's time is up; then idle again.
  std::array<std::uint8_t, 5> answer{};
  run(io_, [&]() -> asio::awaitable<void> {
    co_await asio::async_read(client_, asio::buffer(answer), asio::use_awaitable);
  }());
  EXPECT_EQ(answer, (std::array<std::uint8_t, 5>{0, 0, 0, 1, 5}));
  settled();
  // The mark is released once the failure has been written.
  EXPECT_EQ(held, 0);
  EXPECT_EQ(exchange({11})[0], 12);
  settled();
  // Two marks in all: the sign request and the identities request.
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(held, 0);
}

TEST_F(Handler, ByteStreamFailuresEndTheConnection) {
  // The client asks and goes away before the answer: writing it fails, the process lives on.
  asio::write(client_, asio::buffer(Bytes{0, 0, 0, 1, 11}));
  client_.close();
  const auto ended = finish();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), Error::protocol("agent socket write failed"));
}

TEST_F(Handler, AnswerAboveTheFrameLimitIsNeverWritten) {
  // A 262144-byte signature makes the answer's body larger than the limit; the check is told to
  // accept it, so only the size limit stops the answer.
  phone_->signature = Bytes(262144, 's');
  accepted_signature_ = phone_->signature;
  auto frame = sign_request(kEd25519.public_key, {1}, 0);
  const auto length = header(static_cast<std::uint32_t>(frame.size()));
  frame.insert(frame.begin(), length.begin(), length.end());
  const auto ended = send_raw_and_finish(frame, false);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), Error::protocol("agent response exceeds the size limit"));
  // Non-blocking, so the read cannot hang: zero bytes and end of file show no part of the answer
  // was written before the close.
  client_.non_blocking(true);
  std::uint8_t byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(client_.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);  // the handler wrote nothing before it closed
}

}  // namespace
