#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_protocol/framing.hpp"
#include "window.hpp"

// Moving whole phone-protocol messages over a frame transport.
namespace vemri_ble::frames {

// Bounds every reassembler of received messages: at most four partial messages of 64 KiB, each
// let go once its frames have stopped coming (window::kStalePartialFrames).
inline constexpr std::size_t kLargestMessage = 65536;
inline constexpr std::size_t kPartialMessages = 4;

inline vemri_protocol::framing::Reassembler reassembler() {
  return vemri_protocol::framing::Reassembler(kLargestMessage, kPartialMessages,
                                              window::kStalePartialFrames);
}

// Cuts one message into frames of the transport's fragment size, tagged with the request's
// message id (framing::message_id_for), and writes them in order, each write awaited; the first
// failure is returned and the remaining frames are not written.
boost::asio::awaitable<vemri_core::Status> send_message(transport::Transport& transport,
                                                        std::uint64_t request_id,
                                                        vemri_core::Bytes message);

}  // namespace vemri_ble::frames
