/*
 * Tests length_prefix::read_frame against ScriptedStream, a fake Asio stream that hands out
 * scripted byte pieces and then a chosen error, logging the room each read offered. read_with runs
 * one read to completion on an io_context, for std::string and byte-vector bodies alike. The tests
 * then compare the result, the bytes left unread and how the offered room grows.
 */
#include "length_prefix/read_frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using length_prefix::Failure;
using Bytes = std::vector<std::uint8_t>;

// A byte stream that hands out its pieces in order, a read taking at most what is left of the
// current piece, then ends every further read with `end`. It records the room each read offered.
class ScriptedStream {
 public:
  using executor_type = asio::io_context::executor_type;

  // end is returned by every read once the pieces run out: eof stands for a closed stream, another
  // error such as connection_reset for a failed one.
  ScriptedStream(asio::io_context& io, std::vector<Bytes> pieces, boost::system::error_code end)
      : executor_(io.get_executor()), pieces_(std::move(pieces)), end_(end) {}

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // The completion signature is (error, bytes), so asio::async_read can compose over this stream
    // as it would over a socket.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          // The offer is logged before copying, so handed_out is the stream position at which this
          // read asked for room bytes.
          offers_.push_back({handed_out_, asio::buffer_size(buffers)});
          boost::system::error_code error = end_;
          std::size_t n = 0;
          if (next_ < pieces_.size()) {
            error = {};
            // A read takes at most the rest of the current piece even when more room is offered,
            // which makes async_read loop across pieces. Adding at_ to the buffer skips what
            // earlier reads took.
            n = asio::buffer_copy(buffers, asio::buffer(pieces_[next_]) + at_);
            at_ += n;
            handed_out_ += n;
            if (at_ == pieces_[next_].size()) {
              ++next_;
              at_ = 0;
            }
          }
          // The handler is posted rather than called inline, since an Asio operation must not
          // complete inside its initiating call.
          asio::post(executor_, [handler = std::move(handler), error, n]() mutable {
            std::move(handler)(error, n);
          });
        },
        token);
  }

  // The bytes not handed out yet.
  std::size_t left() const {
    std::size_t n = 0;
    for (std::size_t i = next_; i < pieces_.size(); ++i) n += pieces_[i].size();
    // at_ is subtracted once, because only the current piece, at index next_, has been partly
    // handed out.
    return n - at_;
  }

  struct Offer {
    std::size_t handed_out;  // before this read
    std::size_t room;
  };
  const std::vector<Offer>& offers() const { return offers_; }

 private:
  executor_type executor_;
  std::vector<Bytes> pieces_;
  boost::system::error_code end_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::size_t handed_out_ = 0;
  std::vector<Offer> offers_;
};

// Big-endian, like read_frame's header: 10001 gives the bytes 00 00 27 11.
Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Lets frames be written as header(4) + "keys".
Bytes operator+(Bytes a, std::string_view b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes cycle through 0..250, so a chunk misplaced by a power-of-two offset changes the
// content.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

template <typename Body>
std::expected<Bytes, Failure> read_with(ScriptedStream& stream, std::size_t max_length) {
  // Every completion is posted to the same context, so run() returns only after the coroutine has
  // finished and read has been set.
  std::optional<std::expected<Body, Failure>> read;
  asio::co_spawn(
      stream.get_executor(),
      [&]() -> asio::awaitable<void> {
        read = co_await length_prefix::read_frame<Body>(stream, max_length);
      },
      asio::detached);
  stream.get_executor().context().run();
  if (!read->has_value()) return std::unexpected(read->error());
  // Copying the body into Bytes lets string and vector results be checked against the same
  // expectations.
  return Bytes((*read)->begin(), (*read)->end());
}

constexpr std::size_t kLimit = 10000;

// A header cut short is Closed on eof but Unreadable on a reset. The pieces case splits the header
// as well as the body, and 0x27 0x10 is 10000, the limit.
TEST(ReadFrame, EndsEachWayAndLeavesWhatFollowsTheFrame) {
  const Bytes largest = pattern(kLimit);
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    boost::system::error_code end;
    std::expected<Bytes, Failure> read;
    std::size_t left;  // bytes the reader did not take
  } cases[] = {
      {"nothing at all", {}, asio::error::eof, std::unexpected(Failure::Closed), 0},
      {"short header", {{0, 0, 1}}, asio::error::eof, std::unexpected(Failure::Closed), 0},
      {"header cut by a reset",
       {{0, 0}},
       asio::error::connection_reset,
       std::unexpected(Failure::Unreadable),
       0},
      {"oversized length",
       {header(kLimit + 1) + "abc"},
       asio::error::eof,
       std::unexpected(Failure::TooLong),
       3},
      {"zero length", {header(0) + "next"}, asio::error::eof, Bytes{}, 4},
      {"exact body", {header(4) + "keys" + "next"}, asio::error::eof, Bytes{} + "keys", 4},
      {"body at the limit", {header(kLimit), largest}, asio::error::eof, largest, 0},
      {"truncated body",
       {header(10) + "keys"},
       asio::error::eof,
       std::unexpected(Failure::Truncated),
       0},
      {"body cut by a reset",
       {header(10) + "keys"},
       asio::error::connection_reset,
       std::unexpected(Failure::Truncated),
       0},
      {"body arriving in pieces",
       {{0, 0},
        {0x27, 0x10},
        Bytes(largest.begin(), largest.begin() + 1),
        Bytes(largest.begin() + 1, largest.begin() + 5000),
        Bytes(largest.begin() + 5000, largest.end())},
       asio::error::eof,
       largest,
       0},
  };
  for (const auto& c : cases) {
    // Each case runs for both body types, on a fresh io_context and stream each time, because a
    // context stays stopped once run() has returned.
    for (const bool text : {true, false}) {
      asio::io_context io;
      ScriptedStream stream(io, c.pieces, c.end);
      const auto read =
          text ? read_with<std::string>(stream, kLimit) : read_with<Bytes>(stream, kLimit);
      EXPECT_EQ(read, c.read) << c.what << (text ? " (text)" : " (bytes)");
      // left shows that exactly the frame was consumed: only the header for TooLong, and nothing
      // of what follows a complete body.
      EXPECT_EQ(stream.left(), c.left) << c.what;
    }
  }
}

// A frame that announces the most and sends only a part: every read offers no more room than
// what arrived already (or the first part), so the body never outgrows twice what was sent.
TEST(ReadFrame, RoomGrowsWithWhatArrived) {
  // The header announces 1 MiB but only 50000 body bytes follow, so the read ends Truncated. The
  // body must not be sized to the announced length up front.
  constexpr std::size_t kAnnounced = 1'048'576;
  std::vector<Bytes> pieces{header(kAnnounced)};
  for (int i = 0; i < 50; ++i) pieces.push_back(pattern(1000));
  asio::io_context io;
  ScriptedStream stream(io, std::move(pieces), asio::error::eof);
  EXPECT_EQ(read_with<Bytes>(stream, kAnnounced), std::unexpected(Failure::Truncated));
  ASSERT_GT(stream.offers().size(), 1u);
  for (const auto& offer : stream.offers()) {
    // Offers made before four bytes had gone out belong to the header read.
    if (offer.handed_out < 4) continue;  // the header
    const std::size_t body_so_far = offer.handed_out - 4;
    // read_frame resizes to max(4096, 2*filled), so each offer leaves at most max(4096, filled) of
    // room: 4096 at 0 bytes in, 4096 at 4096, and 8192 at 8192. A later read within the same
    // resize offers less.
    EXPECT_LE(offer.room, std::max(length_prefix::kFirstPart, body_so_far))
        << "after " << body_so_far << " bytes of body";
  }
}

}  // namespace
