/*
 * Tests the framing that splits messages into frames sized for the link and puts them back
 * together. Each frame starts with a flags octet, 0x01 for a first frame, 0x02 for a last, 0x03
 * for both and 0x00 for a middle, then a 16-bit message id; a first frame adds the 32-bit total
 * length, so its header is 7 octets against 3 for the others. Fragmenter cuts one payload into
 * such frames; Reassembler accepts frames of many ids, holds partial messages within a length
 * limit and a count of places, tolerates frames arriving out of order, and drops partials and
 * stray continuations that wait too long.
 */
#include "vemri_protocol/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshkey/testing/bytes.hpp"
#include "vemri_core/testing/expect.hpp"

namespace {

using sshkey::testing::Msg;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::testing::expect_error;
using vemri_protocol::framing::Assembled;
using vemri_protocol::framing::Fragmenter;
using vemri_protocol::framing::Reassembler;

// The bytes of the message an accepted frame completed; none while it is still partial.
std::optional<Bytes> bytes_of(const vemri_core::Result<std::optional<Assembled>>& accepted) {
  // Records a test failure for a refused frame, then still returns nothing so the caller can go
  // on.
  EXPECT_TRUE(accepted) << accepted.error().display();
  if (!accepted || !*accepted) return std::nullopt;
  return (*accepted)->bytes;
}

// Drains a fresh fragmenter for id and returns every frame it yields, in order.
std::vector<Bytes> frames_of(std::uint16_t id, Bytes payload, std::size_t fragment_size) {
  auto fragmenter = Fragmenter::create(id, std::move(payload), fragment_size);
  EXPECT_TRUE(fragmenter);
  std::vector<Bytes> frames;
  while (auto frame = fragmenter->next()) frames.push_back(std::move(*frame));
  EXPECT_FALSE(fragmenter->next());  // stays exhausted
  return frames;
}

// A first frame of chunk octets of 0xAA declaring total; last sets both flags, making it a
// single-frame message.
Bytes first(std::uint16_t id, std::uint32_t total, std::size_t chunk, bool last = false) {
  return Msg().u8(last ? 0x03 : 0x01).u16(id).u32(total).raw(Bytes(chunk, 0xAA));
}

// A continuation frame of chunk octets of 0xAA; last marks it as the final frame.
Bytes continuation(std::uint16_t id, std::size_t chunk, bool last = false) {
  return Msg().u8(last ? 0x02 : 0x00).u16(id).raw(Bytes(chunk, 0xAA));
}

// The fragment size is the MTU less 3, held between 8 and 512: 23 gives 20, 12 gives 9, anything
// from 11 down, 0 included, gives 8, and 515 or more gives 512.
TEST(FragmentSize, FollowsTheMtuWithinBounds) {
  const struct {
    std::size_t mtu, size;
  } cases[] = {{0, 8},   {2, 8},     {3, 8},     {10, 8},    {11, 8},     {12, 9},
               {23, 20}, {185, 182}, {515, 512}, {517, 512}, {65535, 512}};
  for (const auto& c : cases) {
    EXPECT_EQ(vemri_protocol::framing::fragment_size_for_mtu(c.mtu), c.size) << "mtu " << c.mtu;
  }
}

// 8 is the smallest size allowed; it leaves room for the 7-octet first-frame header and one
// payload octet, while 7 is refused.
TEST(Fragmenter, RefusesFragmentsBelowTheAttMinimum) {
  auto small = Fragmenter::create(1, {1, 2, 3}, 7);
  expect_error(small, Error::Kind::Protocol,
               "protocol violation: fragment size below the ATT minimum");
  EXPECT_TRUE(Fragmenter::create(1, {1, 2, 3}, 8));
}

// With a 20-octet size a first frame carries 13 payload octets and each continuation 17, so 14
// octets spill one octet into a second frame; an empty payload is still sent as one 7-octet frame.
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
    // Payload octets count up from 0 so a misplaced octet shows in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(frames_of(0x1234, payload, c.fragment_size), c.frames);
  }
}

TEST(Fragmenter, FramesReassembleAndNeverExceedTheFragmentSize) {
  // Sizes run from the minimum to the cap, and the 65536-octet payload sits exactly at the
  // reassembler's length limit.
  for (std::size_t fragment_size : {8, 9, 20, 182, 512}) {
    for (std::size_t length : {0, 1, 5, 6, 7, 100, 1000, 65536}) {
      Bytes payload(length);
      for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      Reassembler reassembler(65536, 4);
      std::optional<Bytes> done;
      for (const auto& frame : frames_of(9, payload, fragment_size)) {
        ASSERT_LE(frame.size(), fragment_size);
        // No frame may follow the one that completed the message.
        ASSERT_FALSE(done);
        done = bytes_of(reassembler.accept(frame));
      }
      ASSERT_TRUE(done) << fragment_size << " " << length;
      EXPECT_EQ(*done, payload);
      EXPECT_EQ(reassembler.in_flight(), 0u);
    }
  }
}

TEST(Reassembler, CompletesMessages) {
  // Built with a 65536-octet message limit and four places for partial messages.
  Reassembler r(65536, 4);
  // A single frame declaring zero octets yields an empty message, and one at exactly the 65536
  // limit is accepted.
  EXPECT_EQ(bytes_of(r.accept(Bytes{0x03, 0, 1, 0, 0, 0, 0})), Bytes{});
  EXPECT_EQ(bytes_of(r.accept(first(1, 65536, 65536, true))), Bytes(65536, 0xAA));

  EXPECT_EQ(bytes_of(r.accept(first(2, 10, 4))), std::nullopt);
  EXPECT_EQ(bytes_of(r.accept(continuation(2, 6))), std::nullopt);
  // A last frame with no payload still completes the message once the declared 10 octets have
  // arrived, and its empty chunk is recorded.
  auto done = r.accept(continuation(2, 0, true));
  EXPECT_EQ(bytes_of(done), Bytes(10, 0xAA));
  EXPECT_EQ(done->value().chunks, (std::vector<std::size_t>{4, 6, 0}));
  EXPECT_EQ(r.in_flight(), 0u);

  // A first frame with no payload octets yet stays held as one partial.
  EXPECT_EQ(bytes_of(r.accept(Bytes{0x01, 0, 3, 0, 0, 0, 2})), std::nullopt);
  EXPECT_EQ(r.in_flight(), 1u);
}

// Frames of two ids interleave and each message gets only its own chunks.
TEST(Reassembler, KeepsMessagesApartById) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(Msg().u8(0x01).u16(1).u32(2).raw({'a'}).bytes()));
  ASSERT_TRUE(r.accept(Msg().u8(0x01).u16(2).u32(2).raw({'x'}).bytes()));
  EXPECT_EQ(bytes_of(r.accept(Msg().u8(0x02).u16(2).raw({'y'}).bytes())), (Bytes{'x', 'y'}));
  EXPECT_EQ(bytes_of(r.accept(Msg().u8(0x02).u16(1).raw({'b'}).bytes())), (Bytes{'a', 'b'}));
}

void expect_refused(Reassembler& r, const Bytes& frame, Error::Kind kind, std::string_view text) {
  expect_error(r.accept(frame), kind, text);
}

// Each case starts with partials for id 1 (4 of 10 octets) and id 2 (1 of 3). Header errors,
// unknown flags, an over-limit length and an oversized first chunk leave both partials; a single
// frame of id 1 with the wrong length, or a continuation taking id 1 to 11 octets, drops id 1's
// partial.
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
      {"continuation past the declared length", continuation(1, 7), M,
       "malformed message: message longer than declared", 1},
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
    EXPECT_EQ(bytes_of(r.accept(continuation(2, 1, true))), Bytes(3, 0xAA));
  }
}

TEST(Reassembler, DiscardedPartialIsGone) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(first(1, 10, 4)));
  expect_refused(r, continuation(1, 7), Error::Kind::Malformed,
                 "malformed message: message longer than declared");
  // The rejected continuation took the partial with it.
  EXPECT_FALSE(r.holds(1));
  // What comes after it waits for a first frame of its own.
  EXPECT_EQ(bytes_of(r.accept(continuation(1, 6, true))), std::nullopt);
  EXPECT_EQ(r.in_flight(), 0u);

  // A message has one last frame.
  ASSERT_TRUE(r.accept(first(2, 10, 4)));
  // An empty last frame arriving at 4 of 10 octets is kept waiting for the middle frames, not
  // refused.
  EXPECT_EQ(bytes_of(r.accept(continuation(2, 0, true))), std::nullopt);
  // A second last frame is refused and drops the partial even though 4 + 0 + 6 would make the
  // declared 10.
  expect_refused(r, continuation(2, 6, true), Error::Kind::Malformed,
                 "malformed message: message longer than declared");
  EXPECT_FALSE(r.holds(2));
}

// The radio may hand frames of one message over in another order than they were sent.
TEST(Reassembler, HoldsFramesThatOvertookOthers) {
  // Builds a frame with the given flags and id, adding the total length only when one is passed.
  const auto tagged = [](std::uint8_t flags, std::uint16_t id, std::string_view chunk,
                         std::optional<std::uint32_t> total = {}) {
    Msg m;
    m.u8(flags).u16(id);
    if (total) m.u32(*total);
    return m.raw(Bytes(chunk.begin(), chunk.end())).bytes();
  };
  // First, middle and last frames of id 5 for a 6-octet message.
  const auto f = [&](std::string_view chunk) { return tagged(0x01, 5, chunk, 6); };
  const auto m = [&](std::string_view chunk) { return tagged(0x00, 5, chunk); };
  const auto l = [&](std::string_view chunk) { return tagged(0x02, 5, chunk); };
  const struct {
    const char* name;
    std::vector<Bytes> frames;
    Bytes bytes;  // as put together: first chunk first, last chunk last
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"in order", {f("ab"), m("cd"), l("ef")}, {'a', 'b', 'c', 'd', 'e', 'f'}, {2, 2, 2}},
      {"last before a middle",
       {f("ab"), l("ef"), m("cd")},
       {'a', 'b', 'c', 'd', 'e', 'f'},
       {2, 2, 2}},
      {"continuations before the first",
       {m("cd"), l("ef"), f("ab")},
       {'a', 'b', 'c', 'd', 'e', 'f'},
       {2, 2, 2}},
      {"middles swapped",
       {f("ab"), m("d"), m("c"), l("ef")},
       {'a', 'b', 'd', 'c', 'e', 'f'},
       {2, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r(65536, 4);
    std::optional<Assembled> done;
    for (const auto& frame : c.frames) {
      ASSERT_FALSE(done);
      auto accepted = r.accept(frame);
      ASSERT_TRUE(accepted) << accepted.error().display();
      done = std::move(*accepted);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, 5u);
    // The first chunk always leads and the last ends, while middle chunks keep their arrival
    // order, so swapped middles give a b d c e f and the chunk list follows the same order.
    EXPECT_EQ(done->bytes, c.bytes);
    EXPECT_EQ(done->chunks, c.chunks);
    EXPECT_FALSE(r.holds(5));
  }
}

// A continuation whose first frame never comes is let go, and never joins a later message.
TEST(Reassembler, ForgetsAContinuationWhoseFirstFrameNeverCame) {
  Reassembler r(65536, 4);
  // A lone last frame of id 7 is held as a stray rather than refused.
  ASSERT_TRUE(r.accept(continuation(7, 3, true)));
  EXPECT_TRUE(r.holds(7));
  for (std::size_t i = 0; i < Reassembler::kOrphanWindow; ++i) {
    ASSERT_TRUE(r.accept(first(8, 1, 1, true)));
  }
  EXPECT_TRUE(r.holds(7));  // its first frame could still be the next one
  // It survives kOrphanWindow frames of other ids and is dropped by the next one.
  ASSERT_TRUE(r.accept(first(8, 1, 1, true)));
  EXPECT_FALSE(r.holds(7));
  // Had the forgotten 3-octet last chunk joined this message, 2 + 3 would pass the declared 4;
  // instead the new continuation alone completes it.
  ASSERT_TRUE(r.accept(first(7, 4, 2)));
  EXPECT_EQ(bytes_of(r.accept(continuation(7, 2, true))), Bytes(4, 0xAA));

  // No more than a few are held at once, the oldest let go first.
  for (std::uint16_t id = 20; id < 20 + Reassembler::kOrphanFrames + 1; ++id) {
    // One stray more than kOrphanFrames pushes out the first, id 20, while id 21 stays.
    ASSERT_TRUE(r.accept(continuation(id, 1, true)));
  }
  EXPECT_FALSE(r.holds(20));
  EXPECT_TRUE(r.holds(21));
}

TEST(Reassembler, RefusedFirstFrameKeepsThePartialOfItsId) {
  Reassembler r(65536, 4);
  // A partial of id 1 with 3 of 6 octets; the two refused first frames below must not replace or
  // drop it.
  ASSERT_TRUE(r.accept(first(1, 6, 3)));
  expect_refused(r, first(1, 70000, 0), Error::Kind::Protocol,
                 "protocol violation: declared message length exceeds the limit");
  expect_refused(r, first(1, 2, 3), Error::Kind::Malformed,
                 "malformed message: first fragment longer than declared");
  EXPECT_EQ(bytes_of(r.accept(continuation(1, 3, true))), Bytes(6, 0xAA));
}

TEST(Reassembler, NewFirstFrameRestartsItsId) {
  Reassembler r(65536, 4);
  ASSERT_TRUE(r.accept(first(1, 10, 4)));
  // An accepted first frame for a held id throws away the old 4 octets and starts over, so the
  // result is n then w.
  ASSERT_TRUE(r.accept(Msg().u8(0x01).u16(1).u32(2).raw({'n'}).bytes()));
  EXPECT_EQ(bytes_of(r.accept(Msg().u8(0x02).u16(1).raw({'w'}).bytes())), (Bytes{'n', 'w'}));
}

TEST(Reassembler, AFirstFrameWithEveryPlaceTakenTakesThatOfTheQuietestPartial) {
  Reassembler r(65536, 4);
  for (std::uint16_t id = 1; id <= 4; ++id) ASSERT_TRUE(r.accept(first(id, 10, 1)));
  ASSERT_TRUE(r.accept(continuation(1, 1)));  // 2 is now the one longest without a frame
  // A fifth first frame fits by evicting id 2, the partial longest without a frame; accept
  // succeeds with no message.
  EXPECT_FALSE(*r.accept(first(5, 10, 1)));
  EXPECT_EQ(r.in_flight(), 4u);
  EXPECT_FALSE(r.holds(2));
  for (std::uint16_t id : {1, 3, 4, 5}) EXPECT_TRUE(r.holds(id)) << id;

  // no in-flight limit for single frames
  EXPECT_EQ(bytes_of(r.accept(first(6, 2, 2, true))), Bytes(2, 0xAA));
  EXPECT_EQ(r.in_flight(), 4u);

  ASSERT_TRUE(r.accept(first(3, 4, 2)));  // a held id restarts in its own place
  EXPECT_EQ(r.in_flight(), 4u);
  EXPECT_TRUE(r.holds(1));
  // Completing id 3 frees its place, leaving three partials.
  EXPECT_EQ(bytes_of(r.accept(continuation(3, 2, true))), Bytes(4, 0xAA));
  EXPECT_EQ(r.in_flight(), 3u);
}

// A partial message whose frames stopped coming is let go, and its id starts afresh.
TEST(Reassembler, ForgetsAPartialMessageWhoseFramesStoppedComing) {
  // The third argument is how many frames of other ids a partial may sit through, 5 here.
  constexpr std::size_t kStale = 5;
  Reassembler r(65536, 4, kStale);
  ASSERT_TRUE(r.accept(first(1, 10, 1)));
  for (std::size_t i = 1; i < kStale; ++i) ASSERT_TRUE(r.accept(first(2, 1, 1, true)));
  ASSERT_TRUE(r.accept(continuation(1, 1)));  // its own frame, the last it may wait for
  for (std::size_t i = 0; i < kStale; ++i) ASSERT_TRUE(r.accept(first(2, 1, 1, true)));
  EXPECT_TRUE(r.holds(1));  // its next frame could still be the next one
  // The sixth frame of another id since id 1's own last frame drops it.
  ASSERT_TRUE(r.accept(first(2, 1, 1, true)));
  EXPECT_FALSE(r.holds(1));
  EXPECT_EQ(r.in_flight(), 0u);
  // What was left of it joins nothing: a later message of its id is put together alone.
  ASSERT_TRUE(r.accept(first(1, 3, 2)));
  EXPECT_EQ(bytes_of(r.accept(continuation(1, 1, true))), Bytes(3, 0xAA));
}

}  // namespace
