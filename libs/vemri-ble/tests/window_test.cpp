#include "window.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "support/client_fixture.hpp"
#include "vemri_protocol/testing/frames.hpp"

namespace ble_test {
namespace {

using vemri_ble::window::kNoncesAhead;
using vemri_ble::window::kOpenBudget;
using vemri_protocol::framing::Assembled;

// The phone's session beside a workstation link, with answers put together as the reader does
// from the frames in the order a test gives.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = vemri_crypto::link::SecureLink::initiator(workstation_, phone_.static_key());
    ASSERT_TRUE(made);
    link_.emplace(std::move(*made));
    phone_.establish(*link_);
  }

  // The frames of a metadata answer to request `id`, sealed now: 60 octets make 6 frames.
  std::vector<Bytes> sealed(std::uint64_t id, std::size_t bundle = 60) {
    return phone_.frames_of_reply(
        response::metadata(id, Bytes(bundle, static_cast<std::uint8_t>(id))));
  }

  static Assembled assembled(const std::vector<Bytes>& frames,
                             std::initializer_list<std::size_t> order = {}) {
    vemri_protocol::framing::Reassembler reassembler(65536, 4);
    std::vector<std::size_t> places(order);
    if (places.empty()) {
      for (std::size_t i = 0; i < frames.size(); ++i) places.push_back(i);
    }
    for (const auto place : places) {
      auto done = reassembler.accept(frames.at(place));
      EXPECT_TRUE(done);
      if (done && *done) return std::move(**done);
    }
    ADD_FAILURE() << "the frames make no whole message";
    return {};
  }

  // The request id of an opened answer.
  static std::uint64_t answered(const vemri_ble::window::Opened& opened) {
    EXPECT_TRUE(opened.plaintext) << opened.plaintext.error().display();
    return opened.plaintext ? id_of(*opened.plaintext) : 0;
  }

  // With as many other answers due as the window tries.
  vemri_ble::window::Opened open(const Assembled& answer, std::uint64_t due_before = kNoncesAhead) {
    return vemri_ble::window::open(*link_, answer, due_before);
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  FakePhone phone_{*transport_};
  vemri_crypto::session::StaticIdentity workstation_ = generated_identity();
  std::optional<vemri_crypto::link::SecureLink> link_;
};

TEST_F(WindowTest, AnAnswerInItsOrderOpensAtTheFirstAttempt) {
  for (std::uint64_t id = 3; id < 6; ++id) {
    const auto opened = open(assembled(sealed(id)));
    EXPECT_EQ(answered(opened), id);
    EXPECT_EQ(opened.opens, 1u);
    EXPECT_EQ(opened.ahead, 0u);
    EXPECT_FALSE(opened.reordered);
  }
}

// An answer sealed after others that are still on their way opens under its own nonce as it
// arrived: no other order is tried, and it waits for nothing.
TEST_F(WindowTest, AnAnswerThatOvertookEarlierOnesIsTakenAtOnceWithNoSearch) {
  std::vector<std::vector<Bytes>> answers;
  for (std::uint64_t id = 3; id < 3 + 1 + kNoncesAhead; ++id) answers.push_back(sealed(id));
  const auto last = open(assembled(answers.back()));
  EXPECT_EQ(answered(last), 3 + kNoncesAhead);
  EXPECT_EQ(last.ahead, kNoncesAhead);
  EXPECT_EQ(last.opens, 1 + kNoncesAhead);
  EXPECT_FALSE(last.reordered);
  const auto second = open(assembled(answers[1]));
  EXPECT_EQ(answered(second), 4u);
  EXPECT_EQ(second.opens, 2u);
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    if (i == 1) continue;
    const auto opened = open(assembled(answers[i]));
    EXPECT_EQ(answered(opened), 3 + i);
    EXPECT_EQ(opened.ahead, 0u);  // the expected nonce moved past every nonce taken
  }
  const auto after = open(assembled(sealed(99)));
  EXPECT_EQ(answered(after), 99u);
  EXPECT_EQ(after.opens, 1u);
}

// Only as many nonces are tried as answers are due: with none due before it, an answer that
// does not open under the expected nonce opens nowhere.
TEST_F(WindowTest, AnAnswerIsTriedOnlyUnderTheNoncesOfAnswersStillDue) {
  const auto first = sealed(3);
  const auto second = sealed(4);
  const auto third = sealed(5);
  EXPECT_FALSE(open(assembled(third), 1).plaintext);
  EXPECT_EQ(answered(open(assembled(third), 2)), 5u);
  const auto refused = open(assembled(second), 0);
  EXPECT_FALSE(refused.plaintext);
  EXPECT_EQ(refused.opens, 11u);  // as it arrived, then in the ten orders nearest it
  EXPECT_EQ(answered(open(assembled(first), 0)), 3u);
  EXPECT_EQ(answered(open(assembled(second), 0)), 4u);
}

TEST_F(WindowTest, AnAnswerWhoseMiddleFramesCameOutOfOrderOpensInItsOwn) {
  const struct {
    const char* name;
    std::initializer_list<std::size_t> order;  // of the 6 frames: 4 middle ones
  } cases[] = {
      {"two swapped", {0, 2, 1, 3, 4, 5}},
      {"one three places late", {0, 2, 3, 4, 1, 5}},
      {"two pairs swapped", {0, 2, 1, 4, 3, 5}},
  };
  std::uint64_t id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open(assembled(sealed(id), c.order));
    EXPECT_EQ(answered(opened), id);
    EXPECT_TRUE(opened.reordered);
    EXPECT_EQ(opened.ahead, 0u);
    EXPECT_LE(opened.opens, kOpenBudget);
    ++id;
  }
  // One that overtook an earlier answer and lost its order too.
  const auto earlier = sealed(id);
  const auto later = open(assembled(sealed(id + 1), {0, 1, 3, 2, 4, 5}));
  EXPECT_EQ(answered(later), id + 1);
  EXPECT_EQ(later.ahead, 1u);
  EXPECT_TRUE(later.reordered);
  EXPECT_EQ(answered(open(assembled(earlier))), id);
}

// The same answer again opens nowhere: its nonce was taken, whether it opened under the expected
// nonce or ahead of it.
TEST_F(WindowTest, AReplayedAnswerIsRefused) {
  const auto first = sealed(3);
  const auto second = sealed(4);
  EXPECT_EQ(answered(open(assembled(second))), 4u);
  EXPECT_FALSE(open(assembled(second)).plaintext);
  EXPECT_EQ(answered(open(assembled(first))), 3u);
  const auto replayed = open(assembled(first));
  ASSERT_FALSE(replayed.plaintext);
  EXPECT_EQ(replayed.plaintext.error().display(),
            "verification failed: session message did not authenticate");
  EXPECT_LE(replayed.opens, kOpenBudget);
  EXPECT_FALSE(open(assembled(second)).plaintext);
  EXPECT_EQ(answered(open(assembled(sealed(5)))), 5u);  // the next one is still expected
}

// What an answer that opens nowhere costs: every open the budget allows and no more, however
// many middle frames it has; one with no other order, one open under each nonce.
TEST_F(WindowTest, AnAnswerThatOpensNowhereCostsAtMostTheBudget) {
  const struct {
    const char* name;
    std::size_t size;
    std::size_t fragment;
    std::uint64_t due_before;
    std::size_t opens;
  } cases[] = {
      {"one frame", 100, 182, kNoncesAhead, 1 + kNoncesAhead},
      {"one frame, no other answer due", 100, 182, 0, 1},
      {"one frame, more answers due than the window tries", 100, 182, 100, 1 + kNoncesAhead},
      {"one middle frame", 400, 182, kNoncesAhead, 1 + kNoncesAhead},
      {"64 middle frames", 64 * 179 + 175 + 10, 182, 0, kOpenBudget},
      {"64 middle frames, answers due", 64 * 179 + 175 + 10, 182, kNoncesAhead, kOpenBudget},
      {"the largest answer in the smallest frames", 65535, 8, kNoncesAhead, kOpenBudget},
      {"the largest answer in the largest frames", 65535, 512, kNoncesAhead, kOpenBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        assembled(vemri_protocol::testing::frames_of(3, Bytes(c.size, 0x5a), c.fragment));
    const auto opened = open(answer, c.due_before);
    EXPECT_FALSE(opened.plaintext);
    EXPECT_EQ(opened.opens, c.opens);
  }
  EXPECT_EQ(answered(open(assembled(sealed(3)))), 3u);  // nothing was taken
}

}  // namespace
}  // namespace ble_test
