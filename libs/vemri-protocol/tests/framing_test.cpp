#include "vemri_protocol/framing.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::Msg;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::testing::expect_error;
using vemri_protocol::framing::Fragmenter;
using vemri_protocol::framing::Reassembler;

std::vector<Bytes> frames_of(std::uint16_t id, Bytes payload, std::size_t fragment_size) {
  auto fragmenter = Fragmenter::create(id, std::move(payload), fragment_size);
  EXPECT_TRUE(fragmenter);
  std::vector<Bytes> frames;
  while (auto frame = fragmenter->next()) frames.push_back(std::move(*frame));
  EXPECT_FALSE(fragmenter->next());  // stays exhausted
  return frames;
}

Bytes first(std::uint16_t id, std::uint32_t total, std::size_t chunk, bool last = false) {
  return Msg().u8(last ? 0x03 : 0x01).u16(id).u32(total).raw(Bytes(chunk, 0xAA));
}

Bytes continuation(std::uint16_t id, std::size_t chunk, bool last = false) {
  return Msg().u8(last ? 0x02 : 0x00).u16(id).raw(Bytes(chunk, 0xAA));
}

TEST(FragmentSize, FollowsTheMtuWithinBounds) {
  const struct {
    std::size_t mtu, size;
  } cases[] = {{0, 8},   {2, 8},     {3, 8},     {10, 8},    {11, 8},     {12, 9},
               {23, 20}, {185, 182}, {515, 512}, {517, 512}, {65535, 512}};
  for (const auto& c : cases) {
    EXPECT_EQ(vemri_protocol::framing::fragment_size_for_mtu(c.mtu), c.size) << "mtu " << c.mtu;
  }
}

TEST(Fragmenter, RefusesFragmentsBelowTheAttMinimum) {
  auto small = Fragmenter::create(1, {1, 2, 3}, 7);
  expect_error(small, Error::Kind::Protocol,
               "protocol violation: fragment size below the ATT minimum");
  EXPECT_TRUE(Fragmenter::create(1, {1, 2, 3}, 8));
}

TEST(Fragmenter, CutsMessagesIntoFrames) {
  struct Case {
    const char* name;
    std::size_t payload_size;
    std::size_t fragment_size;
    std::vector<Bytes> frames;
  } cases[] = {
      {"empty payload", 0, 8, {{0x03, 0x12, 0x34, 0, 0, 0, 0}}},
      {"one octet", 1, 8, {{0x03, 0x12, 0x34, 0, 0, 0, 1, 0}}},
      {"two octets at size 8", 2, 8, {{0x01, 0x12, 0x34, 0, 0, 0, 2, 0}, {0x02, 0x12, 0x34, 1}}},
      {"13 octets fill one 20-octet frame",
       13,
       20,
       {Msg()
            .raw({0x03, 0x12, 0x34, 0, 0, 0, 13})
            .raw({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}},
      {"14 octets need a second frame",
       14,
       20,
       {Msg().raw({0x01, 0x12, 0x34, 0, 0, 0, 14}).raw({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
        {0x02, 0x12, 0x34, 13}}},
      {"middle frames carry no flag",
       8,
       8,
       {{0x01, 0x12, 0x34, 0, 0, 0, 8, 0},
        {0x00, 0x12, 0x34, 1, 2, 3, 4, 5},
        {0x02, 0x12, 0x34, 6, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.payload_size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(frames_of(0x1234, payload, c.fragment_size), c.frames);
  }
}

TEST(Fragmenter, FramesReassembleAndNeverExceedTheFragmentSize) {
  for (std::size_t fragment_size : {8, 9, 20, 182, 512}) {
    for (std::size_t length : {0, 1, 5, 6, 7, 100, 1000, 65536}) {
      Bytes payload(length);
      for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      Reassembler reassembler(65536, 4);
      std::optional<Bytes> done;
      for (const auto& frame : frames_of(9, payload, fragment_size)) {
        ASSERT_LE(frame.size(), fragment_size);
        ASSERT_FALSE(done);
        auto accepted = reassembler.accept(frame);
        ASSERT_TRUE(accepted) << accepted.error().display();
        done = std::move(*accepted);
      }
      ASSERT_TRUE(done) << fragment_size << " " << length;
      EXPECT_EQ(*done, payload);
      EXPECT_EQ(reassembler.in_flight(), 0u);
    }
  }
}

TEST(Reassembler, CompletesMessages) {
  Reassembler r(65536, 4);
  auto empty = r.accept(Bytes{0x03, 0, 1, 0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Bytes{});

  auto at_limit = r.accept(first(1, 65536, 65536, true));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->value().size(), 65536u);

  auto start = r.accept(first(2, 10, 4));
  ASSERT_TRUE(start);
  EXPECT_FALSE(*start);
  ASSERT_TRUE(r.accept(continuation(2, 6)));
  auto done = r.accept(continuation(2, 0, true));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Bytes(10, 0xAA));
  EXPECT_EQ(r.in_flight(), 0u);

  auto empty_start = r.accept(Bytes{0x01, 0, 3, 0, 0, 0, 2});
  ASSERT_TRUE(empty_start);
  EXPECT_FALSE(*empty_start);
  EXPECT_EQ(r.in_flight(), 1u);
}

TEST(Reassembler, KeepsMessagesApartById) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(Msg().u8(0x01).u16(1).u32(2).raw({'a'}).bytes()));
  ASSERT_TRUE(r.accept(Msg().u8(0x01).u16(2).u32(2).raw({'x'}).bytes()));
  auto second = r.accept(Msg().u8(0x02).u16(2).raw({'y'}).bytes());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Bytes{'x', 'y'}));
  auto first_done = r.accept(Msg().u8(0x02).u16(1).raw({'b'}).bytes());
  ASSERT_TRUE(first_done);
  EXPECT_EQ(*first_done, (Bytes{'a', 'b'}));
}

void expect_refused(Reassembler& r, const Bytes& frame, Error::Kind kind, std::string_view text) {
  expect_error(r.accept(frame), kind, text);
}

TEST(Reassembler, RefusesBadFramesAndKeepsOtherPartials) {
  constexpr auto M = Error::Kind::Malformed;
  constexpr auto P = Error::Kind::Protocol;
  struct Case {
    const char* name;
    Bytes frame;
    Error::Kind kind;
    std::string_view error;
    std::size_t in_flight_after;  // starting from the partials of ids 1 and 2
  } cases[] = {
      {"empty frame", {}, M, "malformed message: frame shorter than its header", 2},
      {"two octets", {0x00, 0x01}, M, "malformed message: frame shorter than its header", 2},
      {"flag 0x04", {0x04, 0, 1}, M, "malformed message: frame has unknown flag bits", 2},
      {"flag 0x80",
       {0x81, 0, 1, 0, 0, 0, 0},
       M,
       "malformed message: frame has unknown flag bits",
       2},
      {"first without length",
       {0x01, 0, 1, 0, 0, 0},
       M,
       "malformed message: first fragment is missing its length",
       2},
      {"over the limit", first(1, 65537, 0), P,
       "protocol violation: declared message length exceeds the limit", 2},
      {"first longer than declared", first(1, 3, 4), M,
       "malformed message: first fragment longer than declared", 2},
      {"single frame shorter than declared", first(1, 5, 4, true), M,
       "malformed message: single fragment length mismatch", 1},
      {"unknown continuation", continuation(7, 1), P,
       "protocol violation: continuation for an unknown message", 2},
      {"continuation past the declared length", continuation(1, 7), M,
       "malformed message: message longer than declared", 1},
      {"final frame too early", continuation(1, 5, true), M,
       "malformed message: final fragment length mismatch", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r(65536, 4);
    ASSERT_TRUE(r.accept(first(1, 10, 4)));
    ASSERT_TRUE(r.accept(first(2, 3, 1)));
    expect_refused(r, c.frame, c.kind, c.error);
    EXPECT_EQ(r.in_flight(), c.in_flight_after);
    // The partial of id 2 is never touched by a frame of another id.
    ASSERT_TRUE(r.accept(continuation(2, 1)));
    auto done = r.accept(continuation(2, 1, true));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, Bytes(3, 0xAA));
  }
}

TEST(Reassembler, DiscardedPartialIsGone) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(first(1, 10, 4)));
  expect_refused(r, continuation(1, 7), Error::Kind::Malformed,
                 "malformed message: message longer than declared");
  expect_refused(r, continuation(1, 1), Error::Kind::Protocol,
                 "protocol violation: continuation for an unknown message");

  ASSERT_TRUE(r.accept(first(1, 10, 4)));
  expect_refused(r, continuation(1, 4, true), Error::Kind::Malformed,
                 "malformed message: final fragment length mismatch");
  expect_refused(r, continuation(1, 2, true), Error::Kind::Protocol,
                 "protocol violation: continuation for an unknown message");
}

TEST(Reassembler, RefusedFirstFrameKeepsThePartialOfItsId) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(first(1, 6, 3)));
  expect_refused(r, first(1, 70000, 0), Error::Kind::Protocol,
                 "protocol violation: declared message length exceeds the limit");
  expect_refused(r, first(1, 2, 3), Error::Kind::Malformed,
                 "malformed message: first fragment longer than declared");
  auto done = r.accept(continuation(1, 3, true));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Bytes(6, 0xAA));
}

TEST(Reassembler, NewFirstFrameRestartsItsId) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(first(1, 10, 4)));
  ASSERT_TRUE(r.accept(Msg().u8(0x01).u16(1).u32(2).raw({'n'}).bytes()));
  auto done = r.accept(Msg().u8(0x02).u16(1).raw({'w'}).bytes());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (Bytes{'n', 'w'}));
}

TEST(Reassembler, LimitsMessagesInFlight) {
  Reassembler r(65536, 4);
  for (std::uint16_t id = 1; id <= 4; ++id) ASSERT_TRUE(r.accept(first(id, 10, 1)));
  expect_refused(r, first(5, 10, 1), Error::Kind::Protocol,
                 "protocol violation: too many messages in flight");
  EXPECT_EQ(r.in_flight(), 4u);

  auto single = r.accept(first(5, 2, 2, true));  // no in-flight limit for single frames
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, Bytes(2, 0xAA));

  ASSERT_TRUE(r.accept(first(3, 4, 2)));  // a held id restarts
  EXPECT_EQ(r.in_flight(), 4u);
  auto restarted = r.accept(continuation(3, 2, true));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, Bytes(4, 0xAA));

  ASSERT_TRUE(r.accept(first(5, 10, 1)));  // room again
  EXPECT_EQ(r.in_flight(), 4u);
}

}  // namespace
