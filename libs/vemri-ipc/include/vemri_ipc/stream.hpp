#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "text/text.hpp"
#include "vemri_ipc/error.hpp"
#include "vemri_ipc/frame.hpp"
#include "vemri_ipc/io_error.hpp"

// Reading and writing one control frame on any asynchronous byte stream of Boost.Asio.
namespace vemri_ipc {

// Why write_framed failed: the text was over the limit, or the stream itself failed.
using WriteFailure = std::variant<ControlError, std::error_code>;

// Room made for a frame's text before any of it has arrived.
inline constexpr std::size_t first_text_part = 4096;

// Reads one frame and returns its text, checked to be UTF-8. The text buffer grows as its bytes
// arrive, at most doubling what came already, so a frame that is never finished costs about
// what it sent rather than the size its header announced.
template <typename AsyncReadStream>
boost::asio::awaitable<ControlResult<std::string>> read_framed(AsyncReadStream& stream) {
  boost::system::error_code ec;
  std::array<std::uint8_t, 4> header{};
  const std::size_t got =
      co_await boost::asio::async_read(stream, boost::asio::buffer(header),
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec || got != header.size()) co_return std::unexpected(channel_closed);
  const std::uint32_t length = decode_length(header);
  if (length > max_message_size) co_return std::unexpected(message_too_large);
  std::string text;
  while (text.size() < length) {
    const std::size_t filled = text.size();
    text.resize(std::min<std::size_t>(length, std::max(first_text_part, 2 * filled)));
    const std::size_t n = co_await boost::asio::async_read(
        stream, boost::asio::buffer(text.data() + filled, text.size() - filled),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || n != text.size() - filled) co_return std::unexpected(message_truncated);
  }
  if (!text::is_utf8(text)) co_return std::unexpected(message_not_utf8);
  co_return text;
}

// Frames the text and writes all of it; over the limit nothing is written. The text is taken by
// value so that it outlives every suspension of the coroutine.
template <typename AsyncWriteStream>
boost::asio::awaitable<std::expected<void, WriteFailure>> write_framed(AsyncWriteStream& stream,
                                                                       std::string text) {
  auto framed = frame(bytes_of(text));
  if (!framed) co_return std::unexpected(WriteFailure(framed.error()));
  boost::system::error_code ec;
  const std::size_t n = co_await boost::asio::async_write(
      stream, boost::asio::buffer(*framed),
      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(WriteFailure(std::error_code(ec)));
  // async_write stops early, without an error, when a write accepts nothing.
  if (n != framed->size())
    co_return std::unexpected(WriteFailure(make_error_code(IoError::write_zero)));
  co_return std::expected<void, WriteFailure>{};
}

}  // namespace vemri_ipc
