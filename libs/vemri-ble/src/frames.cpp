/*
 * Sends one phone-protocol message over a frame transport: the fragmenter cuts it into frames of
 * the transport's size under the request's message id, and each frame is written and awaited in
 * turn.
 */
#include "frames.hpp"

#include <utility>

namespace vemri_ble::frames {

namespace asio = boost::asio;
using vemri_core::fail;
using vemri_core::Status;

asio::awaitable<Status> send_message(transport::Transport& transport, std::uint64_t request_id,
                                     vemri_core::Bytes message) {
  auto fragmenter = vemri_protocol::framing::Fragmenter::create(
      vemri_protocol::framing::message_id_for(request_id), std::move(message),
      transport.fragment_size());
  // A message the fragmenter rejects is not written at all.
  if (!fragmenter) co_return fail(fragmenter.error());
  while (auto frame = fragmenter->next()) {
    auto sent = co_await transport.send(std::move(*frame));
    if (!sent) co_return sent;
  }
  co_return Status{};
}

}  // namespace vemri_ble::frames
