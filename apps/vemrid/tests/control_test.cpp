/*
 * Tests the control server's request handling. Each request is answered from a ControlState built
 * around a scripted FakePhone, a shared link flag, and a metadata cache seeded with bundles signed
 * by a test phone signer. Status, key listing, public-key lookup, authorisation and key generation
 * are checked for paired and unpaired daemons, for fresh, stale and missing caches, and for
 * hostile comment text. Further tests cover authorized_keys line building, the device list read
 * from the state directory, and serve_one's single framed exchange over a socket pair.
 */
#include "vemrid/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "key_blob.hpp"
#include "log/log.hpp"
#include "test_support/hostile_text.hpp"
#include "test_support/run_async.hpp"
#include "test_support/temp_dir.hpp"
#include "text/text.hpp"
#include "vemri_crypto/fingerprint.hpp"
#include "vemri_crypto/testing/phone_signer.hpp"
#include "vemri_ipc/frame.hpp"
#include "vemri_ipc/stream.hpp"
#include "vemrid/unconnected_phone.hpp"

namespace {

namespace asio = boost::asio;
using vemri_agent::identity::PairingRecord;
using vemri_agent::identity::WorkstationIdentityStore;
using vemri_agent::phone::GeneratedKeyInfo;
using vemri_agent::phone::PhoneClient;
using vemri_agent::phone::SignRequest;
using vemri_agent::phone::WindowGrant;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyMetadata;
using vemri_core::KeyState;
using vemri_core::Result;
using vemri_crypto::fingerprint::fingerprint_of;
using vemri_crypto::metadata::MetadataRecord;
using vemri_crypto::testing::PhoneSigner;
using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemri_ipc::KeyRecord;
using vemrid::control::ControlState;
using vemrid::control::SharedState;
using vemrid::metadata_cache::MetadataCache;
using vemrid::testing::ed25519_key_blob;

// The protection description the identity store gives in this test setup; the fresh status text
// quotes it after "rollback protection:".
constexpr std::string_view kProtection =
    "file permissions only (no protection from same-user malware)";
// Seconds in a day, used to backdate seeded bundles.
constexpr std::uint64_t kDay = 86400;

// Base64 by OpenSSL, with "=" padding: an encoder independent of the one under test.
std::string openssl_base64(const Bytes& bytes) {
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For 280 bytes that is 4 * 94 + 1 = 377.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // The returned count excludes the NUL, so the resize removes it.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A phone whose every answer the test sets beforehand.
class FakePhone final : public PhoneClient {
 public:
  // Each call returns its field unchanged. The failing defaults make any call a test did not set
  // up answer phone unavailable.
  Result<std::vector<KeyMetadata>> identities = std::vector<KeyMetadata>{};
  Result<std::optional<std::string>> window = std::optional<std::string>{};
  Result<WindowGrant> grant = fail(Error::phone_unavailable());
  Result<GeneratedKeyInfo> generated = fail(Error::phone_unavailable());
  Result<Bytes> metadata = fail(Error::phone_unavailable());

  // The counters let tests show that a path did not reach the phone at all.
  int list_calls = 0;
  int fetch_calls = 0;
  // These two fields record the arguments of the last authorisation and generation calls.
  std::uint32_t duration = 0;
  ControlRequest::Generate generate_request;

  asio::awaitable<Result<std::vector<KeyMetadata>>> list_identities() override {
    ++list_calls;
    co_return identities;
  }
  // Signing always fails here, since no control request in these tests signs.
  asio::awaitable<Result<Bytes>> sign(SignRequest) override {
    co_return fail(Error::phone_unavailable());
  }
  asio::awaitable<Result<WindowGrant>> authorize_window(std::uint32_t d) override {
    duration = d;
    co_return grant;
  }
  asio::awaitable<Result<GeneratedKeyInfo>> generate_key(std::string_view key_type,
                                                         std::uint32_t bits,
                                                         std::string_view name) override {
    generate_request = {std::string(key_type), bits, std::string(name)};
    co_return generated;
  }
  asio::awaitable<Result<Bytes>> fetch_metadata() override {
    ++fetch_calls;
    co_return metadata;
  }
  asio::awaitable<Result<std::optional<std::string>>> active_window() override { co_return window; }
};

// Each call draws a new random blob, so keys with the same name still differ in blob and
// fingerprint.
KeyMetadata phone_key(std::string name, KeyAlgorithm algorithm, KeyState state) {
  KeyMetadata key;
  key.name = name;
  key.comment = name + " comment";
  key.public_key = ed25519_key_blob();
  key.algorithm = algorithm;
  key.state = state;
  return key;
}

// Runs the handler to completion and returns its response. The lambda captures by reference, which
// holds only because run_async has finished before ask returns.
ControlResponse ask(SharedState state, ControlRequest request) {
  return test_support::run_async(
      [&] { return vemrid::control::handle(state, std::move(request)); });
}

ControlResponse error(std::string message) { return {ControlResponse::Error{std::move(message)}}; }

class ControlTest : public ::testing::Test {
 protected:
  // A paired state gets the signer's key and the fixture's cache; an unpaired one gets neither.
  // The link flag is shared with the fixture, so a test can raise it between requests.
  SharedState state(std::shared_ptr<PhoneClient> phone, bool paired) const {
    return std::make_shared<const ControlState>(ControlState{
        .agent_endpoint = "/run/user/1000/vemri/agent.sock",
        .pageant = {},
        .devices = {},
        .metadata_signing_key = paired ? signer_.public_key() : Bytes{},
        .phone = std::move(phone),
        .connected = connected_,
        .cache = paired ? cache_ : nullptr,
    });
  }
  // The paired state around the fixture's FakePhone, rebuilt on each call so that it picks up the
  // current flag and cache.
  SharedState paired() const { return state(phone_, true); }

  // Stores a bundle of this generation as last synchronised `age` seconds ago.
  void seed(std::uint64_t generation, const std::vector<MetadataRecord>& records,
            std::uint64_t age = 0) {
    // Subtracting age backdates both the bundle's timestamp and its sync time; for example, 20 *
    // kDay gives 1,728,000 seconds ago.
    const auto when = vemrid::metadata_cache::now_unix() - age;
    ASSERT_TRUE(
        cache_->refresh(signer_.bundle(generation, when, records), signer_.public_key(), when));
  }

  test_support::TempDir dir_{"vemrid-control"};
  PhoneSigner signer_;
  std::shared_ptr<FakePhone> phone_ = std::make_shared<FakePhone>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  // The cache and the identity store share the test's temporary directory, so each test starts
  // with no cached bundle.
  std::shared_ptr<MetadataCache> cache_ =
      std::make_shared<MetadataCache>(dir_.path(), *WorkstationIdentityStore::open(dir_.path()));
};

// With no pairing, nothing is read from a cache or a phone. Listings come back empty, the lookup
// refuses, and requests that need the phone report it unavailable.
TEST_F(ControlTest, UnpairedDaemonAnswersEveryRequestFromItsOwnState) {
  const auto unpaired = state(std::make_shared<vemrid::UnconnectedPhone>(), false);
  const struct {
    ControlRequest request;
    ControlResponse expected;
  } cases[] = {
      {{ControlRequest::Status{}},
       {ControlResponse::Status{"/run/user/1000/vemri/agent.sock",
                                "not connected \u2014 reconnecting in the background", "not paired",
                                "", ""}}},
      {{ControlRequest::Glance{}}, {ControlResponse::Glance{false, false, 0}}},
      {{ControlRequest::Keys{}}, {ControlResponse::Keys{}}},
      {{ControlRequest::GetPub{"laptop"}},
       error("this workstation is not paired, so no key metadata can be verified")},
      {{ControlRequest::Devices{}}, {ControlResponse::Devices{}}},
      {{ControlRequest::Authorize{15}}, error("the phone did not authorize: phone unavailable")},
      {{ControlRequest::Generate{"ed25519", 0, "new"}},
       error("the phone did not generate a key: phone unavailable")},
  };
  // Printing the encoded request identifies the case that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ask(unpaired, c.request), c.expected) << c.request.encode();
  }
}

TEST_F(ControlTest, UnconnectedPhoneRefusesToSign) {
  vemrid::UnconnectedPhone phone;
  // Calls sign directly to check that the placeholder phone refuses every signature.
  const auto signed_ = test_support::run_async([&] { return phone.sign(SignRequest{}); });
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().display(), "phone unavailable");
}

TEST_F(ControlTest, VerifiedCacheAnswersKeysAndPublicKeys) {
  // second has the same name as laptop but a different key. Both are listed, and a lookup by that
  // name returns the first.
  const Bytes laptop = ed25519_key_blob(), server = ed25519_key_blob(), second = ed25519_key_blob();
  seed(3, {{laptop, "laptop", KeyAlgorithm::ed25519(), KeyState::Active},
           {server, "server", KeyAlgorithm::rsa(3072), KeyState::Active},
           {ed25519_key_blob(), "old", KeyAlgorithm::ed25519(), KeyState::Deleted},
           {second, "laptop", KeyAlgorithm::ed25519(), KeyState::Active}});
  // The link is up, but the listing below must still come from the cache.
  connected_->store(true);

  // The listing keeps bundle order, leaves out the deleted record, uses the record name as the
  // comment, and gives the bit count for RSA.
  EXPECT_EQ(ask(paired(), {ControlRequest::Keys{}}),
            (ControlResponse{ControlResponse::Keys{{
                {"laptop", "ssh-ed25519", fingerprint_of(laptop), "laptop", "active"},
                {"server", "ssh-rsa 3072", fingerprint_of(server), "server", "active"},
                {"laptop", "ssh-ed25519", fingerprint_of(second), "laptop", "active"},
            }}}));
  // With a verified cache, Keys never asks the phone.
  EXPECT_EQ(phone_->list_calls, 0);
  // The last Glance field matches the seeded generation, 3.
  EXPECT_EQ(ask(paired(), {ControlRequest::Glance{}}),
            (ControlResponse{ControlResponse::Glance{true, true, 3}}));

  // Only active records answer, and names are matched case-sensitively.
  const struct {
    std::string name;
    ControlResponse expected;
  } lookups[] = {
      {"laptop", {ControlResponse::PubKey{"ssh-ed25519 " + openssl_base64(laptop) + " laptop"}}},
      {"server", {ControlResponse::PubKey{"ssh-rsa " + openssl_base64(server) + " server"}}},
      {"old", error("no active key named 'old'")},
      {"Laptop", error("no active key named 'Laptop'")},
      // The typed name reaches a terminal in the message: shown without control characters.
      {"k2\nssh-ed25519 AAAA evil\x1b[2J\xc2\x9b",
       error("no active key named 'k2ssh-ed25519 AAAA evil[2J'")},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(ask(paired(), {ControlRequest::GetPub{l.name}}), l.expected) << l.name;
  }
}

TEST_F(ControlTest, StatusReportsFreshnessWindowAndLink) {
  // An empty bundle still makes the cache fresh at generation 3.
  seed(3, {});
  phone_->identities = std::vector{phone_key("a", KeyAlgorithm::ed25519(), KeyState::Active),
                                   phone_key("b", KeyAlgorithm::rsa(2048), KeyState::Deleted)};
  phone_->window = std::optional<std::string>("signing allowed for 5 minutes");
  const std::string fresh =
      "fresh (generation 3, last synchronised just now; rollback protection: " +
      std::string(kProtection) + ")";

  EXPECT_EQ(
      ask(paired(), {ControlRequest::Status{}}),
      (ControlResponse{ControlResponse::Status{
          "/run/user/1000/vemri/agent.sock", "not connected \u2014 reconnecting in the background",
          fresh, "signing allowed for 5 minutes", ""}}));
  EXPECT_EQ(phone_->list_calls, 0) << "no key listing while the link is down";

  connected_->store(true);
  // Once the flag is up, Status asks the phone and counts every listed key, deleted ones included,
  // which gives 2.
  auto status = std::get<ControlResponse::Status>(ask(paired(), {ControlRequest::Status{}}).value);
  EXPECT_EQ(status.phone, "connected, 2 key(s)");

  // A failed listing is reported in the phone field. A failed window query leaves the window field
  // empty instead of returning an error.
  phone_->identities = fail(Error::phone_unavailable());
  phone_->window = fail(Error::timeout("no answer"));
  status = std::get<ControlResponse::Status>(ask(paired(), {ControlRequest::Status{}}).value);
  EXPECT_EQ(status.phone, "link established but not answering: phone unavailable");
  EXPECT_EQ(status.window, "");
}

TEST_F(ControlTest, StaleCacheStillListsKeysButGivesNoPublicKey) {
  const Bytes blob = ed25519_key_blob();
  // A bundle last synchronised twenty days ago is reported as stale.
  seed(3, {{blob, "laptop", KeyAlgorithm::ed25519(), KeyState::Active}}, 20 * kDay);
  const std::string stale =
      "STALE (generation 3, last synchronised 20 days ago) \u2014 connect your Vemri phone to "
      "refresh the key database";

  // A stale cache still answers Keys.
  EXPECT_EQ(ask(paired(), {ControlRequest::Keys{}}),
            (ControlResponse{ControlResponse::Keys{
                {{"laptop", "ssh-ed25519", fingerprint_of(blob), "laptop", "active"}}}}));
  // A stale cache refuses a public key, quoting the same text that Status shows.
  EXPECT_EQ(ask(paired(), {ControlRequest::GetPub{"laptop"}}),
            error("cached Vemri key metadata is " + stale));
  EXPECT_EQ(
      std::get<ControlResponse::Status>(ask(paired(), {ControlRequest::Status{}}).value).metadata,
      stale);
}

TEST_F(ControlTest, WithoutCachedMetadataKeysComeFromThePhone) {
  auto active = phone_key("a", KeyAlgorithm::ed25519(), KeyState::Active);
  auto deleted = phone_key("b", KeyAlgorithm::rsa(4096), KeyState::Deleted);
  deleted.fingerprint = vemri_core::Fingerprint{};  // the record computes its own
  phone_->identities = std::vector{active, deleted};

  // The phone path uses each key's own comment and includes deleted keys with their state, unlike
  // the cache path.
  EXPECT_EQ(ask(paired(), {ControlRequest::Keys{}}),
            (ControlResponse{ControlResponse::Keys{{
                {"a", "ssh-ed25519", fingerprint_of(active.public_key), "a comment", "active"},
                {"b", "ssh-rsa 4096", fingerprint_of(deleted.public_key), "b comment", "deleted"},
            }}}));
  // With no cached bundle, the last Glance field is 0.
  EXPECT_EQ(ask(paired(), {ControlRequest::Glance{}}),
            (ControlResponse{ControlResponse::Glance{true, false, 0}}));
  // GetPub never falls back to the phone; without cached metadata it refuses.
  EXPECT_EQ(ask(paired(), {ControlRequest::GetPub{"a"}}),
            error("cached Vemri key metadata is never synchronised \u2014 connect your Vemri "
                  "phone to refresh the key database"));

  // A phone error becomes a reply error prefixed with the operation that failed.
  phone_->identities = fail(Error::declined("phone is locked"));
  EXPECT_EQ(ask(paired(), {ControlRequest::Keys{}}),
            error("cannot list identities: phone is locked"));
}

// Comments are the phone's text, listed from the phone or from its cached bundle: whatever they
// hold, they reach the client as the agent lists them, without control characters.
TEST_F(ControlTest, KeysCarryCommentsWithoutControlCharacters) {
  // Every hostile text goes into the phone listing, but only the valid UTF-8 ones go into the
  // bundle, so the cached expectations are a subset.
  std::vector<KeyMetadata> listed;
  std::vector<MetadataRecord> cached;
  std::vector<std::string_view> shown, shown_cached;
  for (const auto& hostile : test_support::kHostileTexts) {
    auto key = phone_key("k", KeyAlgorithm::ed25519(), KeyState::Active);
    key.comment = hostile.sent;
    listed.push_back(std::move(key));
    shown.push_back(hostile.shown);
    // A bundle holds UTF-8 only.
    if (!text::is_utf8(hostile.sent)) continue;
    cached.push_back(
        {ed25519_key_blob(), std::string(hostile.sent), KeyAlgorithm::ed25519(), KeyState::Active});
    shown_cached.push_back(hostile.shown);
  }
  const auto comments = [&] {
    std::vector<std::string> out;
    const auto answer = ask(paired(), {ControlRequest::Keys{}});
    for (const auto& k : std::get<ControlResponse::Keys>(answer.value).keys)
      out.push_back(k.comment);
    return out;
  };
  // The cache is still empty here, so the listing comes from the phone.
  phone_->identities = listed;
  EXPECT_THAT(comments(), ::testing::ElementsAreArray(shown));
  // Once a bundle is seeded, the same request lists from the cache instead.
  seed(3, cached);
  EXPECT_THAT(comments(), ::testing::ElementsAreArray(shown_cached));
}

TEST_F(ControlTest, AuthorizePassesTheDurationAndTheGrantThrough) {
  // The reply carries the grant's two values in the opposite order.
  phone_->grant = WindowGrant{"signing allowed for 5 minutes", 1'900'000'000};
  EXPECT_EQ(ask(paired(), {ControlRequest::Authorize{5}}),
            (ControlResponse{
                ControlResponse::Authorized{1'900'000'000, "signing allowed for 5 minutes"}}));
  // The requested duration reaches the phone unchanged.
  EXPECT_EQ(phone_->duration, 5u);

  phone_->grant = fail(Error::declined("user declined"));
  EXPECT_EQ(ask(paired(), {ControlRequest::Authorize{5}}),
            error("the phone did not authorize: user declined"));
}

// The generated-key reply is identical in every case; only the logged event and the cache
// generation differ.
TEST_F(ControlTest, GeneratedKeyIsAnsweredWhateverTheMetadataRefreshGives) {
  const Bytes blob = ed25519_key_blob();
  const std::vector<MetadataRecord> with_new = {
      {blob, "fresh-key", KeyAlgorithm::ed25519(), KeyState::Active}};
  const auto now = vemrid::metadata_cache::now_unix();
  seed(3, {});
  // In this order: the cache holds generation 3 until the last case brings a newer one.
  const struct {
    const char* what;
    Result<Bytes> metadata;
    std::string event;
    logging::Level level;
    std::uint64_t generation_after;
  } cases[] = {
      {"unavailable", fail(Error::phone_unavailable()), "could not refresh metadata",
       logging::Level::Warn, 3},
      {"same", signer_.bundle(3, now, {}), "metadata unchanged", logging::Level::Debug, 3},
      {"older", signer_.bundle(2, now, with_new), "refreshed metadata was not accepted",
       logging::Level::Warn, 3},
      {"newer", signer_.bundle(4, now, with_new), "metadata refreshed", logging::Level::Info, 4},
  };
  // Set once before the loop; each case changes only the metadata answer.
  phone_->generated = GeneratedKeyInfo{blob, "fresh-key", KeyAlgorithm::ed25519()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phone_->metadata = c.metadata;
    // A fresh capture for each case, so every expected event is counted exactly once.
    logging::Capture log;

    EXPECT_EQ(ask(paired(), {ControlRequest::Generate{"ed25519", 0, "fresh-key"}}),
              (ControlResponse{
                  ControlResponse::Generated{"ssh-ed25519 " + openssl_base64(blob) + " fresh-key",
                                             fingerprint_of(blob), "fresh-key"}}));
    EXPECT_EQ(phone_->generate_request, (ControlRequest::Generate{"ed25519", 0, "fresh-key"}));
    const auto events = log.find(c.event, c.level);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vemrid::control");
    // The cache keeps generation 3 unless a newer signed generation arrives; an equal or older one
    // is not stored.
    const auto cached = cache_->load(signer_.public_key());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->generation, c.generation_after);
    // Only a bundle that was stored carries its generation in the log event.
    if (c.generation_after == 4) {
      EXPECT_EQ(*events[0].field("generation"), "4");
    }
  }
}

TEST_F(ControlTest, FailedGenerationFetchesNoMetadata) {
  phone_->generated = fail(Error::declined("unsupported key size"));
  EXPECT_EQ(ask(paired(), {ControlRequest::Generate{"rsa", 1024, "small"}}),
            error("the phone did not generate a key: unsupported key size"));
  // A declined generation returns before any metadata is fetched.
  EXPECT_EQ(phone_->fetch_calls, 0);
}

TEST(LineFor, BuildsAuthorizedKeysLines) {
  const Bytes ed = ed25519_key_blob();
  const Bytes rsa(280, 0x5a);  // a length that needs "=" padding
  const struct {
    KeyAlgorithm algorithm;
    const Bytes& blob;
    std::string comment;
    std::string expected;
  } cases[] = {
      {KeyAlgorithm::ed25519(), ed, "", "ssh-ed25519 " + openssl_base64(ed)},
      {KeyAlgorithm::ed25519(), ed, "me@laptop",
       "ssh-ed25519 " + openssl_base64(ed) + " me@laptop"},
      {KeyAlgorithm::rsa(4096), rsa, "big key", "ssh-rsa " + openssl_base64(rsa) + " big key"},
      {KeyAlgorithm::rsa(2048), rsa, "", "ssh-rsa " + openssl_base64(rsa)},
  };
  // The comment is appended after a space only when it is not empty.
  for (const auto& c : cases) {
    EXPECT_EQ(vemrid::control::line_for(c.algorithm, c.blob, c.comment), c.expected);
  }
  EXPECT_TRUE(openssl_base64(rsa).ends_with("="));

  // authorized_keys_line takes its comment from the key, so an empty comment leaves no trailing
  // field.
  KeyMetadata key = phone_key("n", KeyAlgorithm::rsa(3072), KeyState::Active);
  key.comment = "";
  EXPECT_EQ(vemrid::control::authorized_keys_line(key),
            "ssh-rsa " + openssl_base64(key.public_key));
}

// Setting XDG_DATA_HOME makes state_dir() resolve to dir/vemri, where the store is opened below.
TEST_F(ControlTest, PairedDevicesComeFromThePairingRecord) {
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  const auto state_dir = dir_.path() / "vemri";
  // Before any pairing is stored, the list is empty.
  EXPECT_TRUE(vemrid::paired_devices().empty());

  const Bytes phone_static(32, 0x42);
  const auto store = WorkstationIdentityStore::open(state_dir);
  ASSERT_TRUE(store);
  // The listed fingerprint is taken from the phone's static key, not from the metadata signing
  // key.
  ASSERT_TRUE(store->set_pairing(PairingRecord{phone_static, signer_.public_key(), "Pixel", 7}));
  EXPECT_EQ(vemrid::paired_devices(),
            (std::vector<vemri_ipc::DeviceRecord>{{"Pixel", fingerprint_of(phone_static), false}}));

  std::filesystem::resize_file(state_dir / "pairing.bin", 3);
  EXPECT_TRUE(vemrid::paired_devices().empty()) << "an unreadable pairing counts as none";
  ::unsetenv("XDG_DATA_HOME");
}

// One exchange with serve_one over a socket pair; no request: the client hangs up at once.
asio::awaitable<vemri_ipc::ControlResult<std::string>> converse(
    SharedState state, std::optional<std::string> request) {
  const auto executor = co_await asio::this_coro::executor;
  // The server end is moved into serve_one, which runs as its own task; the client end stays here.
  auto server = std::make_unique<asio::local::stream_protocol::socket>(executor);
  asio::local::stream_protocol::socket client(executor);
  asio::local::connect_pair(client, *server);
  async::spawn(executor, vemrid::control::serve_one(std::move(server), std::move(state),
                                                    std::make_shared<vemrid::InFlight>()));
  if (request) {
    // The write result is ignored; the reply read below shows whether the exchange worked.
    static_cast<void>(co_await vemri_ipc::write_framed(client, *request));
  } else {
    // Closing without writing makes the server's read fail, which it logs at debug level.
    client.close();
    co_return vemri_ipc::ControlResult<std::string>{};
  }
  co_return co_await vemri_ipc::read_framed(client);
}

TEST_F(ControlTest, ServesOneFramedRequestPerConnection) {
  logging::Capture log;
  const auto answer = test_support::run_async(
      [&] { return converse(paired(), ControlRequest{ControlRequest::Glance{}}.encode()); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(ControlResponse::decode(*answer),
            (ControlResponse{ControlResponse::Glance{true, false, 0}}));

  // Text that is not a known request still gets a framed error reply rather than a dropped
  // connection.
  const auto unknown =
      test_support::run_async([&] { return converse(paired(), std::string("bogus\n")); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(ControlResponse::decode(*unknown), error("unknown control request"));

  // There is no reply to read; the only evidence is serve_one's debug event with the
  // closed-channel error.
  test_support::run_async([&] { return converse(paired(), std::nullopt); });
  const auto unreadable = log.find("control request unreadable", logging::Level::Debug);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(*unreadable[0].field("error"), "control channel closed");
}

}  // namespace
