/*
 * Tests read_framed and write_framed, the coroutines that move one length-prefixed control message
 * over an asio stream. StreamPair connects two local sockets on one io_context; its helpers spawn
 * the coroutines, run the context until no work is left and restart it so the next call can run it
 * again. Reads return the text or a ControlError with a fixed message. Writes return a
 * WriteFailure holding either a ControlError for the size limit or a std::error_code from the
 * stream.
 */
#include "vemri_ipc/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_support/unfinished_reads.hpp"
#include "vemri_ipc/control.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The header is given apart from the body so a test can announce a length the body does not match.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> header, std::string_view body) {
  std::vector<std::uint8_t> out(header);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Two connected ends of a local stream driven by one io_context: `writer` sends, `reader` reads.
class StreamPair : public ::testing::Test {
 protected:
  StreamPair() { asio::local::connect_pair(writer_, reader_); }

  // Writes the raw bytes (then closes the writer when asked) while read_framed runs on the reader.
  vemri_ipc::ControlResult<std::string> read_after(std::vector<std::uint8_t> raw, bool close) {
    // Nothing runs until read calls io_.run, so the writer and the reader advance together;
    // closing the writer afterwards gives the reader an end of stream instead of a wait for bytes
    // that never come.
    asio::co_spawn(
        io_,
        [&, raw = std::move(raw)]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await asio::async_write(writer_, asio::buffer(raw),
                                     asio::redirect_error(asio::use_awaitable, ec));
          EXPECT_FALSE(ec) << ec.message();
          if (close) writer_.close();
        },
        asio::detached);
    return read();
  }

  vemri_ipc::ControlResult<std::string> read() {
    std::optional<vemri_ipc::ControlResult<std::string>> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result = co_await vemri_ipc::read_framed(reader_); },
        asio::detached);
    io_.run();
    // An io_context whose run has returned must be restarted before it runs again.
    io_.restart();
    // value throws if the coroutine did not finish during run.
    return std::move(result.value());
  }

  std::expected<void, vemri_ipc::WriteFailure> write(std::string text) {
    std::optional<std::expected<void, vemri_ipc::WriteFailure>> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          result = co_await vemri_ipc::write_framed(writer_, text);
        },
        asio::detached);
    io_.run();
    io_.restart();
    return result.value();
  }

  asio::io_context io_;
  Socket writer_{io_};
  Socket reader_{io_};
};

// The largest case is exactly the limit; the tab and newline show that framing carries text
// unescaped.
TEST_F(StreamPair, WrittenFramesReadBackWhole) {
  const std::string largest(1'048'576, 'x');
  for (const std::string& text :
       {std::string(), std::string("keys"), std::string("ü\t\n"), largest}) {
    std::optional<vemri_ipc::ControlResult<std::string>> got;
    std::optional<std::expected<void, vemri_ipc::WriteFailure>> wrote;
    // Both ends run at once: a megabyte does not fit the socket buffers.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { wrote = co_await vemri_ipc::write_framed(writer_, text); },
        asio::detached);
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { got = co_await vemri_ipc::read_framed(reader_); },
        asio::detached);
    io_.run();
    io_.restart();
    ASSERT_TRUE(wrote.value().has_value());
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(got->value(), text);
  }
}

TEST_F(StreamPair, WriteRefusesOverLimitAndWritesNothing) {
  // One byte over the limit fails with a ControlError, not a stream error.
  const auto result = write(std::string(1'048'577, 'x'));
  ASSERT_FALSE(result);
  const auto* error = std::get_if<vemri_ipc::ControlError>(&result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "control message too large");
  writer_.close();
  // The reader sees an end of stream before any header byte, which shows the refused write sent
  // nothing.
  EXPECT_EQ(read().error().text(), "control channel closed");
}

TEST_F(StreamPair, WriteToAClosedPeerFailsWithTheStreamError) {
  reader_.close();
  const auto result = write("status");
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(result.error()));
  // A closed peer gives the stream's own error code, and that code is non-zero.
  EXPECT_TRUE(std::get<std::error_code>(result.error()));
}

// A stream whose writes accept nothing and report no error. Asio's async_write then stops
// early without an error of its own, and write_framed must not take that for success.
class ZeroWriteStream {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit ZeroWriteStream(asio::io_context& io) : executor_(io.get_executor()) {}
  executor_type get_executor() const { return executor_; }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers&, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          // Posting the handler keeps completion from running inside the initiating call, and it
          // reports success with zero bytes moved.
          asio::post(executor_, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code(), 0);
          });
        },
        token);
  }

 private:
  executor_type executor_;
};

TEST(WriteFramed, AWriteThatAcceptsNothingIsAFailure) {
  asio::io_context io;
  ZeroWriteStream stream(io);
  std::optional<std::expected<void, vemri_ipc::WriteFailure>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await vemri_ipc::write_framed(stream, "keys"); },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  const auto* error = std::get_if<std::error_code>(&result->error());
  ASSERT_NE(error, nullptr);
  // write_framed turns the early stop into IoError::write_zero rather than returning success.
  EXPECT_EQ(*error, make_error_code(vemri_ipc::IoError::write_zero));
}

TEST_F(StreamPair, ReadAcceptsTheLimitAndZeroLength) {
  auto largest = bytes({0x00, 0x10, 0x00, 0x00}, std::string(1'048'576, 'a'));
  const auto got = read_after(std::move(largest), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1'048'576u);

  const auto empty = read_after({0, 0, 0, 0}, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // Framing accepts an empty message; it is the control decoder that refuses it.
  EXPECT_EQ(vemri_ipc::ControlRequest::decode(*empty).error().text(), "unknown control request");
}

TEST_F(StreamPair, ReadRefusesOverLimitBeforeReadingTheText) {
  // The header announces 1'048'577 bytes, one over the limit; the refusal comes from the header
  // alone, and the synchronous read below finds the three body bytes still waiting on the socket.
  EXPECT_EQ(read_after(bytes({0x00, 0x10, 0x00, 0x01}, "abc"), false).error().text(),
            "control message too large");
  std::string rest(3, '\0');
  asio::read(reader_, asio::buffer(rest));
  EXPECT_EQ(rest, "abc");
}

TEST_F(StreamPair, ReadFailuresHaveTheirTexts) {
  struct Case {
    std::vector<std::uint8_t> raw;
    std::string_view error;
  } cases[] = {
      {{}, "control channel closed"},
      {{0, 0}, "control channel closed"},
      {{0, 0, 0}, "control channel closed"},
      {bytes({0, 0, 0, 10}, "keys"), "control message truncated"},
      {bytes({0, 0, 0, 1}, ""), "control message truncated"},
      {bytes({0, 0, 0, 5}, "ke\xffys"), "control message is not UTF-8"},
      {bytes({0, 0, 0, 2}, "\xc3("), "control message is not UTF-8"},
  };
  for (auto& c : cases) {
    // Each case closes its writer, so it gets a fresh pair swapped into the fixture's members; the
    // previous pair ends up in the locals and is destroyed at the end of the iteration.
    Socket writer(io_), reader(io_);
    asio::local::connect_pair(writer, reader);
    std::swap(writer, writer_);
    std::swap(reader, reader_);
    // Fewer than four header bytes before the end read as a closed channel, a complete header with
    // a short body as truncated, and a complete body with bad UTF-8 as not UTF-8.
    EXPECT_EQ(read_after(std::move(c.raw), true).error().text(), c.error);
  }
}

// Many clients that announce the largest request and send only its first bytes: together they
// hold about what they sent, not the mebibyte each announced.
TEST(ReadFramed, UnfinishedFramesHoldAboutWhatTheySent) {
#if defined(__SANITIZE_ADDRESS__)
  // The held-memory figure depends on the allocator, which the address sanitizer replaces.
  GTEST_SKIP() << "the sanitizer's allocator is not the one measured here";
#endif
  constexpr std::size_t kClients = 64;
  constexpr std::size_t kSent = 5000;
  const auto reads = test_support::unfinished_reads(
      kClients, bytes({0x00, 0x10, 0x00, 0x00}, std::string(kSent, 'a')),
      [](Socket& socket) { return vemri_ipc::read_framed(socket); });
  // 64 clients each announcing 1'048'576 bytes would hold 64 MiB if the announced length were
  // allocated up front; the bound is 64 × 8 × 5000 = 2'560'000 bytes.
  EXPECT_LT(reads.held, kClients * 8 * kSent) << "held per client: " << reads.held / kClients;
  for (const auto& ended : reads.results) {
    EXPECT_EQ(ended.error().text(), "control message truncated");
  }
}

}  // namespace
