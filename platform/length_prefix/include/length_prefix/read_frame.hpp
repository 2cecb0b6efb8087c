#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>

// Reading one frame of a 4-byte big-endian length and then that many bytes of body from any
// asynchronous byte stream of Boost.Asio. The agent socket and the control socket frame their
// messages this way; each keeps its own limit and its own errors.
namespace length_prefix {

// Room made for a body before any of it has arrived.
inline constexpr std::size_t kFirstPart = 4096;

// How reading a frame failed, for the caller to put in its own words.
enum class Failure {
  Closed,      // the stream ended before the four length bytes were complete
  Unreadable,  // reading the length bytes failed otherwise
  TooLong,     // the length is over the limit; nothing of the body was read
  Truncated,   // the stream ended or failed before the whole body had arrived
};

// A contiguous buffer of bytes that grows: std::string or std::vector<std::uint8_t>.
template <typename Body>
concept GrowingBytes = sizeof(typename Body::value_type) == 1 && requires(Body& body) {
  body.resize(std::size_t{});
  { body.data() } -> std::convertible_to<void*>;
  { body.size() } -> std::convertible_to<std::size_t>;
};

// The body of the next frame, of at most max_length bytes (an empty body when the length is 0).
// The body grows as its bytes arrive, at most doubling what came already, so a frame that is
// never finished costs about what it sent rather than what its length announced.
template <GrowingBytes Body, typename Stream>
boost::asio::awaitable<std::expected<Body, Failure>> read_frame(Stream& stream,
                                                                std::size_t max_length) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 4> header{};
  auto [header_error, header_read] =
      co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error == asio::error::eof) co_return std::unexpected(Failure::Closed);
  if (header_error) co_return std::unexpected(Failure::Unreadable);
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length > max_length) co_return std::unexpected(Failure::TooLong);
  Body body;
  while (body.size() < length) {
    const std::size_t filled = body.size();
    body.resize(std::min(length, std::max(kFirstPart, 2 * filled)));
    auto [body_error, body_read] =
        co_await asio::async_read(stream, asio::buffer(body.data() + filled, body.size() - filled),
                                  asio::as_tuple(asio::use_awaitable));
    if (body_error) co_return std::unexpected(Failure::Truncated);
  }
  co_return body;
}

}  // namespace length_prefix
