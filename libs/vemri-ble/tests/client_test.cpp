#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <set>
#include <thread>

#include "async/oneshot.hpp"
#include "async/placement.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "sshkey/wire.hpp"
#include "support/client_fixture.hpp"
#include "window.hpp"

namespace ble_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using vemri_agent::phone::SignRequest;
using vemri_core::Bytes;
using vemri_core::KeyAlgorithm;
using vemri_core::KeyState;
using vemri_core::SignatureAlgorithm;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(std::span<const std::uint8_t> field) {
  return std::string(field.begin(), field.end());
}

SignRequest sign_request(std::string_view data) {
  return SignRequest{
      {"phone-0"}, bytes("key blob"), bytes(data), std::nullopt, SignatureAlgorithm::RsaSha2_512};
}

// Each operation as a call whose outcome is a text: "ok" (or the window for active_window),
// else the error's display text.
using Call = std::function<awaitable<std::string>(TransportPhoneClient&)>;
struct Operation {
  const char* name;
  std::uint8_t type;  // of its request
  Call call;
};

awaitable<std::string> call_list(TransportPhoneClient& c) {
  co_return outcome(co_await c.list_identities());
}
awaitable<std::string> call_sign(TransportPhoneClient& c) {
  co_return outcome(co_await c.sign(sign_request("data")));
}
awaitable<std::string> call_authorize(TransportPhoneClient& c) {
  co_return outcome(co_await c.authorize_window(5));
}
awaitable<std::string> call_generate(TransportPhoneClient& c) {
  co_return outcome(co_await c.generate_key("ed25519", 0, "laptop"));
}
awaitable<std::string> call_fetch(TransportPhoneClient& c) {
  co_return outcome(co_await c.fetch_metadata());
}
awaitable<std::string> call_active(TransportPhoneClient& c) {
  auto window = co_await c.active_window();
  if (!window) co_return window.error().display();
  co_return window->value_or("none");
}

const Operation kOperations[] = {
    {"list identities", 0x01, call_list},       {"sign", 0x02, call_sign},
    {"authorize window", 0x0b, call_authorize}, {"generate key", 0x0e, call_generate},
    {"fetch metadata", 0x10, call_fetch},       {"active window", 0x0d, call_active},
};

using ClientTest = ClientFixture;

TEST_F(ClientTest, MapsEveryAnswerAndStartsAtRequestIdThree) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    const auto id = r.request_id;
    switch (r.type) {
      case 0x01: phone.reply(response::identities(id, 3)); break;
      case 0x02: phone.reply(response::signature(id, bytes("the signature"))); break;
      case 0x0b: phone.reply(response::window(id, 1700000000, "five minutes")); break;
      case 0x0e:
        phone.reply(response::generated_key(id, bytes("new blob"), "laptop", 1, 4096));
        break;
      case 0x10: phone.reply(response::metadata(id, bytes("bundle"))); break;
      case 0x0d:
        // A window that has expired keeps its description, which must not be reported.
        phone.reply(r.request_id == 8 ? response::window(id, 0, "stale")
                                      : response::window(id, 99, "open window"));
        break;
    }
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    auto keys = co_await client.list_identities();
    CO_ASSERT(keys && keys->size() == 3);
    const auto& third = (*keys)[2];
    EXPECT_EQ(third.key_id.text, "phone-2");
    EXPECT_EQ(third.name, "comment 2");
    EXPECT_EQ(third.comment, "comment 2");
    EXPECT_EQ(third.fingerprint.text, "SHA256:unverified");
    EXPECT_EQ(third.public_key, bytes("key2"));
    EXPECT_EQ(third.algorithm, KeyAlgorithm::rsa(3072));
    EXPECT_EQ(third.state, KeyState::Active);
    EXPECT_EQ((*keys)[1].algorithm, KeyAlgorithm::ed25519());
    EXPECT_EQ((*keys)[0].key_id.text, "phone-0");

    auto signature = co_await client.sign(sign_request("to be signed"));
    EXPECT_EQ(signature.value_or(Bytes{}), bytes("the signature"));

    auto grant = co_await client.authorize_window(5);
    CO_ASSERT(grant);
    EXPECT_EQ(grant->description, "five minutes");
    EXPECT_EQ(grant->expires, 1700000000u);

    auto key = co_await client.generate_key("rsa", 4096, "laptop");
    CO_ASSERT(key);
    EXPECT_EQ(key->public_key, bytes("new blob"));
    EXPECT_EQ(key->name, "laptop");
    EXPECT_EQ(key->algorithm, KeyAlgorithm::rsa(4096));

    EXPECT_EQ((co_await client.fetch_metadata()).value_or(Bytes{}), bytes("bundle"));
    EXPECT_EQ(co_await call_active(client), "none");
    EXPECT_EQ(co_await call_active(client), "open window");
  });

  ASSERT_EQ(phone_.requests.size(), 9u);  // two handshake requests, then seven sealed ones
  for (std::size_t i = 2; i < phone_.requests.size(); ++i) {
    EXPECT_TRUE(phone_.requests[i].sealed);
    EXPECT_EQ(phone_.requests[i].request_id, i + 1);
    EXPECT_EQ(phone_.requests[i].frame_id, i + 1);
  }
  // The sign request carries the key, the data, the algorithm numbered from one and an
  // empty session binding, but not the key id.
  sshkey::wire::Reader sign(phone_.requests[3].body);
  EXPECT_EQ(text_of(sign.string().value()), "key blob");
  EXPECT_EQ(text_of(sign.string().value()), "to be signed");
  EXPECT_EQ(sign.u32(), 3u);
  EXPECT_EQ(sign.string()->size(), 0u);
  EXPECT_TRUE(sign.empty());
  sshkey::wire::Reader generate(phone_.requests[5].body);
  EXPECT_EQ(text_of(generate.string().value()), "rsa");
  EXPECT_EQ(generate.u32(), 4096u);
  EXPECT_EQ(text_of(generate.string().value()), "laptop");
  EXPECT_EQ(phone_.requests[4].body, (Bytes{0, 0, 0, 5}));
}

TEST_F(ClientTest, MapsRefusalsPerOperation) {
  struct Case {
    std::size_t operation;
    const char* outcome;
    logging::Level level;
    const char* message;
  } const cases[] = {
      {0, "phone unavailable", logging::Level::Warn, "phone refused identity enumeration"},
      {1, "not now", logging::Level::Info, "phone declined to sign"},
      {2, "not now", logging::Level::Info, "phone declined to open a window"},
      {3, "not now", logging::Level::Info, "phone declined to generate a key"},
      {4, "phone unavailable", logging::Level::Warn, "phone could not produce metadata"},
      {5, "none", logging::Level::Debug, "phone could not report its window state"},
  };
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    phone.reply(response::refusal(r.request_id, "not now"));
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    for (const auto& c : cases) {
      const auto& op = kOperations[c.operation];
      log_.clear();
      EXPECT_EQ(co_await op.call(client), c.outcome) << op.name;
      const auto events = log_.events();
      CO_ASSERT(events.size() == 1);
      EXPECT_EQ(events[0].message, c.message) << op.name;
      EXPECT_EQ(events[0].level, c.level) << op.name;
      EXPECT_EQ(events[0].target, "vemri_ble::client");
      CO_ASSERT(events[0].field("reason"));
      EXPECT_EQ(*events[0].field("reason"), "not now");
    }
    // A declined signature carries the phone's text as its own kind.
    auto declined = co_await client.sign(sign_request("x"));
    CO_ASSERT(!declined);
    EXPECT_TRUE(declined.error().is(vemri_core::Error::Kind::Declined));
  });
}

TEST_F(ClientTest, AnswersOfAnotherKindAreProtocolViolations) {
  const char* const expected[] = {
      "protocol violation: unexpected response to list identities",
      "protocol violation: unexpected response to a sign request",
      "protocol violation: unexpected response to an authorize request",
      "protocol violation: unexpected response to a generate request",
      "protocol violation: unexpected response to a metadata fetch",
      "protocol violation: unexpected response to a window status",
  };
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    // A signature answers everything but signing, which gets a key list.
    phone.reply(r.type == 0x02 ? response::identities(r.request_id, 1)
                               : response::signature(r.request_id, bytes("sig")));
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
      EXPECT_EQ(co_await kOperations[i].call(client), expected[i]) << kOperations[i].name;
      EXPECT_EQ(phone_.requests.back().type, kOperations[i].type);
    }
  });
}

TEST_F(ClientTest, TwoRequestsNeverInterleaveAndEachGetsItsOwnReverseOrderAnswer) {
  std::optional<SeenRequest> held;
  answer_sealed([&](FakePhone& phone, const SeenRequest& r) {
    sshkey::wire::Reader reader(r.body);
    reader.string();
    const auto data = reader.string().value();
    auto answer = response::signature(r.request_id, data);
    if (!held) {
      held = r;
      held->body = std::move(answer);
      return;
    }
    phone.reply(std::move(answer));
    phone.reply(std::move(held->body));
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    auto first = client.sign(sign_request("first"));
    auto second = client.sign(sign_request("second"));
    auto [a, b] = co_await (std::move(first) && std::move(second));
    EXPECT_EQ(a.value_or(Bytes{}), bytes("first"));
    EXPECT_EQ(b.value_or(Bytes{}), bytes("second"));
  });
  EXPECT_EQ(log_.events().size(), 0u);
}

// The number of keys listed, else the error's display text.
awaitable<std::string> count_listed(TransportPhoneClient& c) {
  auto keys = co_await c.list_identities();
  co_return keys ? std::to_string(keys->size()) + " keys" : keys.error().display();
}

// A phone that holds its listing answers until the test has let concurrent callers meet.
class SharedListingTest : public ClientFixture {
 protected:
  void SetUp() override {
    answer_sealed([&](FakePhone&, const SeenRequest& r) { held_.push_back(r.request_id); });
  }
  // How many held requests were answered.
  awaitable<std::size_t> answer_after(std::chrono::milliseconds pause) {
    co_await async::sleep(pause);
    const auto held = std::exchange(held_, {});
    for (const auto id : held) phone_.reply(response::identities(id, 2));
    co_return held.size();
  }
  std::size_t sealed_requests() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        phone_.requests, [](const SeenRequest& r) { return r.sealed && r.type == 0x01; }));
  }

  // Waits (a bounded while) for the condition.
  static awaitable<bool> until(std::function<bool()> condition) {
    for (int i = 0; i < 200 && !condition(); ++i) co_await async::sleep(10ms);
    co_return condition();
  }
  // The call's outcome, its name noted in ended_ as it ends.
  awaitable<std::string> noted(std::string name, awaitable<std::string> call) {
    auto listed = co_await std::move(call);
    ended_.push_back(std::move(name));
    co_return listed;
  }

  std::vector<std::uint64_t> held_;
  std::vector<std::string> ended_;
};

awaitable<std::string> count_listed_after(std::chrono::milliseconds pause,
                                          TransportPhoneClient& c) {
  co_await async::sleep(pause);
  co_return co_await count_listed(c);
}

TEST_F(SharedListingTest, ConcurrentListingsShareOneRequestAndNothingIsKeptAfterIt) {
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    auto first = count_listed(client);
    auto second = count_listed(client);
    auto third = count_listed(client);
    auto answered = answer_after(50ms);
    auto [a, b, c, sent] =
        co_await (std::move(first) && std::move(second) && std::move(third) && std::move(answered));
    EXPECT_EQ(a, "2 keys");
    EXPECT_EQ(b, "2 keys");
    EXPECT_EQ(c, "2 keys");
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(sealed_requests(), 1u);

    // Once answered, the next listing asks the phone again.
    auto later = count_listed(client);
    auto answered_again = answer_after(20ms);
    auto [listed, sent_again] = co_await (std::move(later) && std::move(answered_again));
    EXPECT_EQ(listed, "2 keys");
    EXPECT_EQ(sent_again, 1u);
    EXPECT_EQ(sealed_requests(), 2u);
    EXPECT_EQ(phone_.requests.back().request_id, 4u);
  });
}

TEST_F(SharedListingTest, AListingWhoseRequestWasCancelledAsksAgain) {
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    // The first caller gives up before the answer; the one that joined it must not be left
    // waiting for an answer nobody will hand it.
    auto given_up = async::with_timeout(20ms, count_listed(client));
    auto joined = count_listed(client);
    auto answered = answer_after(100ms);
    auto [first, second, sent] =
        co_await (std::move(given_up) && std::move(joined) && std::move(answered));
    EXPECT_FALSE(first);
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(second, "2 keys");
    EXPECT_EQ(sealed_requests(), 2u);
  });
}

using Outcomes = std::pair<std::string, std::string>;

// The phone swallows the first listing request and answers the second, once `ready` holds.
class SwallowedListingTest : public SharedListingTest {
 protected:
  void SetUp() override {
    SharedListingTest::SetUp();
    fast_.listing_join = 200ms;
  }
  // The outcomes of two listings, the second made `after` the first.
  Outcomes listed(std::chrono::milliseconds after, std::function<bool()> ready) {
    Outcomes outcomes;
    with_client([&](TransportPhoneClient& client) -> awaitable<void> {
      auto first = noted("first", count_listed(client));
      auto second = noted("second", count_listed_after(after, client));
      auto [a, b, answered] = co_await (std::move(first) && std::move(second) &&
                                        answer_second_once(std::move(ready)));
      EXPECT_TRUE(answered);
      outcomes = {a, b};
    });
    EXPECT_EQ(sealed_requests(), 2u);
    return outcomes;
  }
  awaitable<bool> answer_second_once(std::function<bool()> ready) {
    if (!co_await until([&] { return held_.size() == 2 && ready(); })) co_return false;
    phone_.reply(response::identities(held_[1], 2));
    co_return true;
  }
};

TEST_F(SwallowedListingTest, AListingThatSharedALostRequestAsksAgainAndItsKeysAnswerBoth) {
  // The second shares the first's request, asks itself once that has gone unanswered for the
  // join span, and the keys the recovered phone gives it answer the first call too: neither
  // waits out the lost request's limit.
  fast_.quick = 5s;
  EXPECT_EQ(listed(0ms, [] { return true; }), Outcomes("2 keys", "2 keys"));
}

TEST_F(SwallowedListingTest, AFailedRequestFailsOnlyTheListingsThatSharedIt) {
  // The second, made once the first's request is old, asks itself and waits for its own answer.
  fast_.quick = 1s;
  EXPECT_EQ(listed(500ms, [&] { return ended_.size() == 1; }),
            Outcomes("timed out: phone did not answer", "2 keys"));
}

TEST_F(ClientTest, FramesCarryTheRequestIdModulo65536) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    phone.reply(response::identities(r.request_id, 0));
  });
  with_assembled(65539, [&](TransportPhoneClient& client) -> awaitable<void> {
    auto keys = co_await client.list_identities();
    CO_ASSERT(keys);
    EXPECT_TRUE(keys->empty());
  });
  ASSERT_EQ(phone_.requests.size(), 1u);
  EXPECT_EQ(phone_.requests[0].request_id, 65539u);
  EXPECT_EQ(phone_.requests[0].frame_id, 3u);
}

TEST_F(ClientTest, LateAnswerIsLoggedAsHavingNoOutstandingRequest) {
  answer_sealed([](FakePhone&, const SeenRequest&) {});
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    EXPECT_EQ(co_await call_list(client), "timed out: phone did not answer");
    phone_.reply(response::identities(3, 1));
    CO_ASSERT(co_await logged(log_, "discarding a response for no outstanding request"));
    const auto events = log_.events();
    CO_ASSERT(events.size() == 1);
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    CO_ASSERT(events[0].field("id"));
    EXPECT_EQ(*events[0].field("id"), "3");
  });
}

TEST_F(ClientTest, ReceiveFailureReleasesEveryWaiter) {
  answer_sealed([&](FakePhone&, const SeenRequest& r) {
    if (r.request_id == 4) transport_->end_stream();
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    auto list = call_list(client);
    auto sign = call_sign(client);
    auto [a, b] = co_await (std::move(list) && std::move(sign));
    EXPECT_EQ(a, "phone unavailable");
    EXPECT_EQ(b, "phone unavailable");
  });
  const auto stopped = log_.find("link closed; response reader stopping", logging::Level::Debug);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(*stopped[0].field("error"), "phone unavailable");
  const auto released = log_.find("link closed before the phone answered", logging::Level::Warn);
  ASSERT_EQ(released.size(), 2u);
  std::set<std::string> ids{*released[0].field("id"), *released[1].field("id")};
  EXPECT_EQ(ids, (std::set<std::string>{"req:3", "req:4"}));
}

TEST_F(ClientTest, UnopenableMessageClosesTheClientAndLaterCallsFailAtOnce) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    if (r.request_id == 3) phone.reply_unopenable(r.request_id);
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    EXPECT_EQ(co_await call_list(client), "phone unavailable");
    EXPECT_EQ(log_.count("sealed response rejected; closing the link", logging::Level::Error), 1u);
    CO_ASSERT(co_await async::with_timeout(1s, client.closed()));
    // Nothing could ever answer it: it fails without a write and without waiting.
    const auto written = transport_->frames_written;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await call_fetch(client), "phone unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, fast_.quick);
    EXPECT_EQ(transport_->frames_written, written);
  });
}

// An answer that opens nowhere in the window ends the link at once, even while another request
// waits: no answer that comes later could be told from a forged one.
TEST_F(ClientTest, AnUnopenableAnswerEndsTheLinkAtOnceWhileAnotherRequestWaits) {
  fast_.user = 5s;
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    if (r.type == 0x01) phone.reply_unopenable(r.request_id, 2000);
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto [signed_, listed] = co_await (call_sign(client) && call_list(client));
    EXPECT_EQ(signed_, "phone unavailable");
    EXPECT_EQ(listed, "phone unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  });
  const auto rejected =
      log_.find("sealed response rejected; closing the link", logging::Level::Error);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(*rejected[0].field("opens"), std::to_string(vemri_ble::window::kOpenBudget));
}

// The same answer twice: the copy opens under no nonce, its own having been taken, and the link
// ends as for any answer that opens nowhere.
TEST_F(ClientTest, AReplayedAnswerIsRefused) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    auto frames = phone.frames_of_reply(response::identities(r.request_id, 1));
    for (int copy = 0; copy < 2; ++copy) {
      for (const auto& frame : frames) phone.transport().deliver(frame);
    }
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    EXPECT_EQ(co_await count_listed(client), "1 keys");
    CO_ASSERT(co_await async::with_timeout(1s, client.closed()));
    EXPECT_EQ(co_await call_list(client), "phone unavailable");
  });
  EXPECT_EQ(log_.count("sealed response rejected; closing the link", logging::Level::Error), 1u);
  EXPECT_EQ(log_.count("discarding a response for no outstanding request"), 0u);
}

// First frames of messages that never finish fill every place the reassembler has for partial
// messages; the answers after them are put together all the same.
TEST_F(ClientTest, PartialMessagesThatNeverFinishMakeRoomForLaterAnswers) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    for (std::uint8_t id = 0; id < 4; ++id) {
      phone.transport().deliver(Bytes{0x01, 0x70, id, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    }
    phone.reply(response::identities(r.request_id, 3));  // in several frames
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await count_listed(client), "3 keys");
  });
  EXPECT_EQ(log_.count("sealed response rejected; closing the link"), 0u);
}

// bluetoothd spreads the PDUs of a link over its bearers, and under load hands them over in
// another order than they were sent: the answers still open, each in the order it was sealed.
TEST_F(ClientTest, AnswersOpenWhateverOrderTheRadioHandsTheirFramesOver) {
  using Frames = std::vector<Bytes>;
  // From the frames of the metadata answer (sealed first) and of the listing (sealed next).
  using Order = std::function<Frames(const Frames& metadata, const Frames& listing)>;
  const auto joined = [](std::initializer_list<Frames> parts) {
    Frames all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const auto picked = [](const Frames& frames, std::initializer_list<std::size_t> order) {
    Frames out;
    for (std::size_t i : order) out.push_back(frames.at(i));
    return out;
  };
  const auto rest = [](const Frames& frames, std::size_t from) {
    return Frames(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end());
  };
  const struct {
    const char* name;
    std::size_t bundle;  // the metadata bundle's size: 60 octets make 6 frames, 200 make 14
    Order order;
  } cases[] = {
      {"in order", 60,
       [&](const Frames& m, const Frames& l) {
         return joined({m, l});
       }},
      {"the later answer whole first", 60,
       [&](const Frames& m, const Frames& l) {
         return joined({l, m});
       }},
      {"the later answer completes first", 60,
       [&](const Frames& m, const Frames& l) {
         return joined({picked(m, {0, 1}), l, rest(m, 2)});
       }},
      {"a continuation overtakes its first frame", 60,
       [&](const Frames& m, const Frames& l) {
         return joined({picked(m, {1, 0}), rest(m, 2), l});
       }},
      {"the last frame overtakes a middle one", 60,
       [&](const Frames& m, const Frames& l) {
         return joined({picked(m, {0, 1, 2, 3, 5, 4}), l});
       }},
      {"two middle frames swap", 60,
       [&](const Frames& m, const Frames& l) {
         return joined({picked(m, {0, 2, 1, 4, 3, 5}), l});
       }},
      {"a frame of a long answer comes three places early", 200,
       [&](const Frames& m, const Frames& l) {
         return joined({picked(m, {0, 1, 5, 2, 3, 4}), rest(m, 6), l});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto transport = std::make_shared<FakeTransport>();
    FakePhone phone(*transport);
    std::optional<SeenRequest> fetch;
    phone.script = [&](FakePhone& p, const SeenRequest& r) {
      if (!r.sealed) return p.answer_handshake(r);
      if (r.type == 0x10) return void(fetch = r);
      ASSERT_TRUE(fetch);
      const auto metadata =
          p.frames_of_reply(response::metadata(fetch->request_id, Bytes(c.bundle, 0x42)));
      const auto listing = p.frames_of_reply(response::identities(r.request_id, 1));
      for (auto& frame : c.order(metadata, listing)) transport->deliver(std::move(frame));
    };
    test_support::run_async([&]() -> awaitable<void> {
      auto client = co_await TransportPhoneClient::connect_paired(transport, workstation_,
                                                                  phone.static_key(), fast_);
      CO_ASSERT(client);
      auto [bundle, keys] = co_await ((*client)->fetch_metadata() && (*client)->list_identities());
      EXPECT_EQ(bundle.value_or(Bytes{}), Bytes(c.bundle, 0x42));
      EXPECT_EQ(keys ? keys->size() : 0u, 1u);
    });
    EXPECT_EQ(log_.count("sealed response rejected; closing the link"), 0u);
  }
}

TEST_F(ClientTest, RejectedFramesAndUndecodableMessagesAreDropped) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    FakeTransport& radio = phone.transport();
    radio.deliver(Bytes{0x80, 0, 3, 0, 0, 0, 1, 0});   // unknown flag bits
    radio.deliver(Bytes{0x00, 0, 9, 1});               // continuation of no message
    phone.reply(Bytes{0x07, 0, 0, 0, 0, 0, 0, 0, 3});  // no such response type
    phone.reply(response::metadata(r.request_id, bytes("bundle")));
  });
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    EXPECT_EQ((co_await client.fetch_metadata()).value_or(Bytes{}), bytes("bundle"));
  });
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "undecodable response; dropped");
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_TRUE(events[0].fields.empty());
}

TEST_F(ClientTest, RequestIdsRunOutWithoutWritingAnything) {
  answer_sealed([](FakePhone& phone, const SeenRequest& r) {
    phone.reply(response::identities(r.request_id, 0));
  });
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max() - 1;
  with_assembled(kLast, [&](TransportPhoneClient& client) -> awaitable<void> {
    EXPECT_EQ(co_await call_list(client), "ok");
    const auto written = transport_->frames_written;
    EXPECT_EQ(co_await call_list(client), "protocol violation: request ids exhausted");
    EXPECT_EQ(co_await call_sign(client), "protocol violation: request ids exhausted");
    EXPECT_EQ(transport_->frames_written, written);
  });
  ASSERT_EQ(phone_.requests.size(), 1u);
  EXPECT_EQ(phone_.requests[0].request_id, kLast);
}

// The phone signs by echoing the data, and notes what it was asked to sign.
std::function<void(FakePhone&, const SeenRequest&)> echo_signer(
    std::vector<std::string>& signed_data) {
  return [&signed_data](FakePhone& phone, const SeenRequest& r) {
    sshkey::wire::Reader reader(r.body);
    reader.string();
    const auto data = reader.string().value();
    signed_data.push_back(text_of(data));
    phone.reply(response::signature(r.request_id, data));
  };
}

TEST_F(ClientTest, CallersThatStopWaitingLeaveTheLinkInStep) {
  std::vector<std::string> signed_data;
  answer_sealed(echo_signer(signed_data));
  transport_->write_time = 2ms;
  const std::string long_data(400, 'a');
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    // The first caller gives up while its frames go out, the second while it waits its turn.
    auto midway = async::with_timeout(20ms, client.sign(sign_request(long_data)));
    auto queued = async::with_timeout(20ms, client.sign(sign_request("never written")));
    auto [first, second] = co_await (std::move(midway) && std::move(queued));
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    // Had a message been cut short or a nonce skipped, nothing more would open on either side.
    auto after = co_await client.sign(sign_request("after"));
    EXPECT_EQ(after.value_or(Bytes{}), bytes("after"));
  });
  EXPECT_EQ(signed_data, (std::vector<std::string>{long_data, "after"}));
}

// Signs the data and tells whether the signature came back right, on the caller's own loop and
// thread.
awaitable<void> sign_and_check(std::shared_ptr<TransportPhoneClient> client, std::string data,
                               async::OneShot<bool>::Sender done) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto thread = std::this_thread::get_id();
  auto signature = co_await client->sign(sign_request(data));
  const bool home =
      executor == co_await boost::asio::this_coro::executor && thread == std::this_thread::get_id();
  done.send(home && signature && *signature == bytes(data));
}

// The link belongs to one loop of a runtime, its callers run on all of them: each call is
// served on the owner and resumes its caller on the caller's own loop and thread.
TEST_F(ClientTest, CallsFromEveryLoopOfARuntimeAreServedAndResumeWhereTheyCameFrom) {
  std::vector<std::string> signed_data;
  answer_sealed(echo_signer(signed_data));
  constexpr int kLoops = 4;
  constexpr int kCallsPerLoop = 8;
  async::Runtime runtime(kLoops);
  const auto run = [&]() -> awaitable<void> {
    auto connected = co_await TransportPhoneClient::connect_paired(transport_, workstation_,
                                                                   phone_.static_key(), fast_);
    CO_ASSERT(connected);
    const std::shared_ptr<TransportPhoneClient> client = std::move(*connected);
    const auto here = co_await boost::asio::this_coro::executor;
    std::vector<async::Placement> loops;
    for (int i = 0; i < kLoops; ++i) loops.push_back(async::place(here));
    std::vector<async::OneShot<bool>::Receiver> results;
    for (int i = 0; i < kLoops * kCallsPerLoop; ++i) {
      auto [sender, receiver] = async::OneShot<bool>::make();
      async::spawn(loops[i % kLoops].executor(),
                   sign_and_check(client, "call " + std::to_string(i), std::move(sender)));
      results.push_back(std::move(receiver));
    }
    for (auto& result : results) EXPECT_EQ(co_await result.recv(), std::optional<bool>(true));
  };
  runtime.block_on(run());
  EXPECT_EQ(signed_data.size(), static_cast<std::size_t>(kLoops * kCallsPerLoop));
}

TEST_F(ClientTest, FailedWriteFailsTheCallAndLeavesNoWaiter) {
  answer_sealed([](FakePhone&, const SeenRequest&) {});
  with_client([&](TransportPhoneClient& client) -> awaitable<void> {
    transport_->fail_writes = true;
    EXPECT_EQ(co_await call_list(client), "phone unavailable");
    // Its entry went with the failure: an answer under its id finds no waiter.
    phone_.reply(response::identities(3, 0));
    CO_ASSERT(co_await logged(log_, "discarding a response for no outstanding request"));
  });
  EXPECT_EQ(log_.events().size(), 1u);
}

}  // namespace
}  // namespace ble_test
