#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "length_prefix/read_frame.hpp"
#include "text/text.hpp"
#include "vemri_ipc/error.hpp"
#include "vemri_ipc/frame.hpp"
#include "vemri_ipc/io_error.hpp"

// Reading and writing one control frame on any asynchronous byte stream of Boost.Asio.
namespace vemri_ipc {

// Why write_framed failed: the text was over the limit, or the stream itself failed.
using WriteFailure = std::variant<ControlError, std::error_code>;

// Reads one frame and returns its text, checked to be UTF-8. The text buffer grows as its bytes
// arrive, at most doubling what came already, so a frame that is never finished costs about
// what it sent rather than the size its header announced.
template <typename AsyncReadStream>
boost::asio::awaitable<ControlResult<std::string>> read_framed(AsyncReadStream& stream) {
  using length_prefix::Failure;
  auto text = co_await length_prefix::read_frame<std::string>(stream, max_message_size);
  if (!text) {
    switch (text.error()) {
      case Failure::Closed:
      case Failure::Unreadable: co_return std::unexpected(channel_closed);
      case Failure::TooLong: co_return std::unexpected(message_too_large);
      case Failure::Truncated: break;
    }
    co_return std::unexpected(message_truncated);
  }
  if (!text::is_utf8(*text)) co_return std::unexpected(message_not_utf8);
  co_return std::move(*text);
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
