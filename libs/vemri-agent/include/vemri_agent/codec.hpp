#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "length_prefix/read_frame.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"

// The length frame of agent messages on the socket: a 4-byte big-endian length, then the body.
// Works on any asynchronous byte stream of the runtime.
namespace vemri_agent::codec {

// Largest body read or written. Bounds what one connection can make the daemon allocate.
inline constexpr std::size_t kMaxMessageLength = 262144;

// One frame's body; none when the stream ended before the 4 header bytes were complete (the
// client's orderly close, also after 1 to 3 bytes).
template <typename Stream>
boost::asio::awaitable<vemri_core::Result<std::optional<vemri_core::Bytes>>> read_message(
    Stream& stream) {
  using length_prefix::Failure;
  using vemri_core::Error;
  using vemri_core::fail;
  auto body = co_await length_prefix::read_frame<vemri_core::Bytes>(stream, kMaxMessageLength);
  if (body && body->empty()) co_return fail(Error::malformed("zero-length agent message"));
  if (body) co_return std::optional<vemri_core::Bytes>(std::move(*body));
  switch (body.error()) {
    case Failure::Closed: co_return std::optional<vemri_core::Bytes>{};
    case Failure::TooLong: co_return fail(Error::protocol("agent message exceeds the size limit"));
    case Failure::Truncated: co_return fail(Error::protocol("agent socket truncated mid-message"));
    case Failure::Unreadable: break;
  }
  co_return fail(Error::protocol("agent socket read failed"));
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
