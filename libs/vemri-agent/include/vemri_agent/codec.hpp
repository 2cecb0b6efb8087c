#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// The length frame of agent messages on the socket: a 4-byte big-endian length, then the body.
// Works on any asynchronous byte stream of the runtime.
namespace vemri_agent::codec {

// Largest body read or written. Bounds what one connection can make the daemon allocate.
inline constexpr std::size_t kMaxMessageLength = 262144;
// Room made for a body before any of it has arrived.
inline constexpr std::size_t kFirstBodyPart = 4096;

// One frame's body; none when the stream ended before the 4 header bytes were complete (the
// client's orderly close, also after 1 to 3 bytes).
template <typename Stream>
boost::asio::awaitable<vemri_core::Result<std::optional<vemri_core::Bytes>>> read_message(
    Stream& stream) {
  using vemri_core::Error;
  using vemri_core::fail;
  namespace asio = boost::asio;
  std::array<std::uint8_t, 4> header{};
  auto [header_error, header_read] =
      co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error == asio::error::eof) co_return std::optional<vemri_core::Bytes>{};
  if (header_error) co_return fail(Error::protocol("agent socket read failed"));
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length == 0) co_return fail(Error::malformed("zero-length agent message"));
  if (length > kMaxMessageLength) {
    co_return fail(Error::protocol("agent message exceeds the size limit"));
  }
  // The body grows as its bytes arrive, at most doubling what came already, so a frame that
  // is never finished costs about what it sent rather than what its header declared.
  vemri_core::Bytes body;
  while (body.size() < length) {
    const std::size_t filled = body.size();
    body.resize(std::min(length, std::max(kFirstBodyPart, 2 * filled)));
    auto [body_error, body_read] =
        co_await asio::async_read(stream, asio::buffer(body.data() + filled, body.size() - filled),
                                  asio::as_tuple(asio::use_awaitable));
    if (body_error) co_return fail(Error::protocol("agent socket truncated mid-message"));
  }
  co_return std::optional<vemri_core::Bytes>(std::move(body));
}

// Writes one frame, the length and then the body, completely. The runtime's sockets
// keep no buffer of their own, so a completed write needs no separate flush.
template <typename Stream>
boost::asio::awaitable<vemri_core::Status> write_message(Stream& stream,
                                                         std::span<const std::uint8_t> body) {
  using vemri_core::Error;
  using vemri_core::fail;
  namespace asio = boost::asio;
  if (body.size() > kMaxMessageLength) {
    co_return fail(Error::protocol("agent response exceeds the size limit"));
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // One gathering write: the client wakes once for the whole frame, and it costs one system
  // call rather than two.
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header),
                                                asio::buffer(body.data(), body.size())};
  auto [error, written] =
      co_await asio::async_write(stream, frame, asio::as_tuple(asio::use_awaitable));
  if (error || written != header.size() + body.size())
    co_return fail(Error::protocol("agent socket write failed"));
  co_return vemri_core::Status{};
}

}  // namespace vemri_agent::codec
