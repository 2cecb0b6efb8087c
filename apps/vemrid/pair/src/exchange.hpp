#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
#include "vemri_protocol/framing.hpp"
#include "vemri_protocol/vemri.hpp"
#include "vemrid/pair/run.hpp"

// Requests and responses of the pairing run: unsealed phone-protocol messages cut into frames.
namespace vemrid::pair::detail {

// Every user of the frame layer bounds its reassembler alike.
inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::size_t kMaxPartialMessages = 4;

// Sends a status or handshake request: it takes the counter's value as request id, and its
// frames carry the increased counter as message id.
boost::asio::awaitable<vemri_core::Status> send_counted(
    vemri_ble::transport::Transport& transport, std::uint64_t& counter,
    vemri_protocol::vemri::Request::Value request, std::size_t fragment_size);

// Sends a request with the given request id and frame message id (its low 16 bits).
boost::asio::awaitable<vemri_core::Status> send_request(vemri_ble::transport::Transport& transport,
                                                        vemri_protocol::vemri::Request request,
                                                        std::uint64_t message_id,
                                                        std::size_t fragment_size);

// The next complete response, each frame awaited for at most limit; frames the reassembler
// refuses are skipped. The response's request id is not compared with anything.
boost::asio::awaitable<vemri_core::Result<vemri_protocol::vemri::Response>> receive_response(
    vemri_ble::transport::Transport& transport, vemri_protocol::framing::Reassembler& reassembler,
    Duration limit, vemri_core::Reason on_timeout);

// Prints one line and flushes it, so that each step shows when it happens.
void say(std::ostream& out, std::string_view line);

}  // namespace vemrid::pair::detail
