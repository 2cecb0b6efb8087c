// The two framed readers of outside sockets, the agent protocol's and the control protocol's,
// reading a stream that arrives in pieces of the input's choosing over a socket pair. Each
// reads exactly what a plain model of its frame reads, message by message, and ends the same
// way.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "input.hpp"
#include "text/text.hpp"
#include "vemri_agent/codec.hpp"
#include "vemri_ipc/frame.hpp"
#include "vemri_ipc/stream.hpp"

namespace {

namespace asio = boost::asio;
using fuzz::Bytes;
using Socket = asio::local::stream_protocol::socket;

// One message read, or how reading ended ("" for the agent reader's orderly close).
struct Outcome {
  std::optional<Bytes> message;
  std::string end;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::size_t length_at(const Bytes& s, std::size_t at) {
  return (std::size_t{s[at]} << 24) | (std::size_t{s[at + 1]} << 16) |
         (std::size_t{s[at + 2]} << 8) | std::size_t{s[at + 3]};
}

std::vector<Outcome> agent_model(const Bytes& s) {
  std::vector<Outcome> out;
  for (std::size_t at = 0;;) {
    if (s.size() - at < 4) return out.push_back({{}, ""}), out;
    const std::size_t length = length_at(s, at);
    at += 4;
    if (length == 0) return out.push_back({{}, "zero-length agent message"}), out;
    if (length > vemri_agent::codec::kMaxMessageLength) {
      return out.push_back({{}, "agent message exceeds the size limit"}), out;
    }
    if (s.size() - at < length)
      return out.push_back({{}, "agent socket truncated mid-message"}), out;
    out.push_back({Bytes(s.begin() + at, s.begin() + at + length), {}});
    at += length;
  }
}

std::vector<Outcome> control_model(const Bytes& s) {
  std::vector<Outcome> out;
  for (std::size_t at = 0;;) {
    const auto end = [&](const vemri_ipc::ControlError& e) {
      out.push_back({{}, std::string(e.text())});
      return out;
    };
    if (s.size() - at < 4) return end(vemri_ipc::channel_closed);
    const std::size_t length = length_at(s, at);
    at += 4;
    if (length > vemri_ipc::max_message_size) return end(vemri_ipc::message_too_large);
    if (s.size() - at < length) return end(vemri_ipc::message_truncated);
    Bytes text(s.begin() + at, s.begin() + at + length);
    if (!text::is_utf8(text)) return end(vemri_ipc::message_not_utf8);
    out.push_back({std::move(text), {}});
    at += length;
  }
}

asio::awaitable<std::vector<Outcome>> agent_reader(Socket& socket) {
  std::vector<Outcome> out;
  for (;;) {
    auto read = co_await vemri_agent::codec::read_message(socket);
    if (!read) co_return out.push_back({{}, std::string(read.error().reason())}), out;
    if (!*read) co_return out.push_back({{}, ""}), out;
    out.push_back({std::move(**read), {}});
  }
}

asio::awaitable<std::vector<Outcome>> control_reader(Socket& socket) {
  std::vector<Outcome> out;
  for (;;) {
    auto read = co_await vemri_ipc::read_framed(socket);
    if (!read) co_return out.push_back({{}, std::string(read.error().text())}), out;
    out.push_back({Bytes(read->begin(), read->end()), {}});
  }
}

// Writes the stream in pieces, letting the reader run between them, then closes.
asio::awaitable<void> write_in_pieces(Socket& socket, const Bytes& stream, std::size_t piece) {
  boost::system::error_code ignored;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    co_await asio::async_write(socket, asio::buffer(stream.data() + at, n),
                               asio::redirect_error(asio::use_awaitable, ignored));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  socket.close(ignored);
}

std::vector<Outcome> read_over_socket(
    const Bytes& stream, std::size_t piece,
    std::function<asio::awaitable<std::vector<Outcome>>(Socket&)> reader) {
  asio::io_context io;
  Socket writer(io), reading(io);
  asio::local::connect_pair(writer, reading);
  std::optional<std::vector<Outcome>> result;
  asio::co_spawn(io, write_in_pieces(writer, stream, piece), asio::detached);
  asio::co_spawn(io, reader(reading), [&](std::exception_ptr e, std::vector<Outcome> outcomes) {
    FUZZ_CHECK(!e);
    result = std::move(outcomes);
  });
  io.run();
  FUZZ_CHECK(result);
  return std::move(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t smallest = 1 + in.byte() % 64;
  const bool control = in.byte() & 1;
  const Bytes stream = in.rest();
  // At most 64 writes: a small write takes far more of the socket's buffer than its size, and
  // a reader that stops early leaves the writer no room after a few hundred of them.
  const std::size_t piece = std::max(smallest, (stream.size() + 63) / 64);
  if (control) {
    FUZZ_CHECK(read_over_socket(stream, piece, control_reader) == control_model(stream));
  } else {
    FUZZ_CHECK(read_over_socket(stream, piece, agent_reader) == agent_model(stream));
  }
  return 0;
}
