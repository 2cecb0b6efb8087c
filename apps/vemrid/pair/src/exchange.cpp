/*
 * Turns pairing requests into frames and frames back into responses for the pairing run.
 * send_request encodes a request and hands its fragments to the transport in order. send_counted
 * takes the request id from the caller's counter before delegating. receive_response feeds
 * incoming frames to the caller's reassembler until a whole message decodes. The counter and
 * reassembler live with the caller across every call, so ids keep advancing and partly received
 * messages carry over from one call to the next.
 */
#include "exchange.hpp"

#include <ostream>

#include "async/timeout.hpp"

namespace vemrid::pair::detail {

namespace asio = boost::asio;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;
using vemri_protocol::framing::Fragmenter;
using vemri_protocol::framing::Reassembler;
using vemri_protocol::vemri::Request;
using vemri_protocol::vemri::Response;

asio::awaitable<Status> send_request(vemri_ble::transport::Transport& transport, Request request,
                                     std::uint64_t message_id, std::size_t fragment_size) {
  auto bytes = Request::encode(request);
  if (!bytes) co_return fail(std::move(bytes.error()));
  // The cast keeps only the low 16 bits of the message id, so 65537 goes out as 1.
  auto fragmenter =
      Fragmenter::create(static_cast<std::uint16_t>(message_id), std::move(*bytes), fragment_size);
  if (!fragmenter) co_return fail(std::move(fragmenter.error()));
  while (auto frame = fragmenter->next()) {
    auto sent = co_await transport.send(std::move(*frame));
    // The first failed send ends the request, and frames already sent are not taken back.
    if (!sent) co_return sent;
  }
  co_return Status{};
}

asio::awaitable<Status> send_counted(vemri_ble::transport::Transport& transport,
                                     std::uint64_t& counter, Request::Value request,
                                     std::size_t fragment_size) {
  const std::uint64_t request_id = counter++;
  // Named first: g++ 12 destroys an aggregate temporary inside co_await twice.
  Request whole{{request_id}, std::move(request)};
  co_return co_await send_request(transport, std::move(whole), counter, fragment_size);
}

asio::awaitable<Result<Response>> receive_response(vemri_ble::transport::Transport& transport,
                                                   Reassembler& reassembler, Duration limit,
                                                   vemri_core::Reason on_timeout) {
  for (;;) {
    auto frame = co_await async::with_timeout(limit, transport.recv());
    // An empty outer result means the limit ran out; a failed inner result is the transport's own
    // error and is passed on unchanged.
    if (!frame) co_return fail(Error::timeout(on_timeout));
    if (!*frame) co_return fail(std::move(frame->error()));
    auto message = reassembler.accept(**frame);
    // A refused frame and an accepted frame that completes no message both wait for the next one,
    // and the per-frame limit starts over each time.
    if (!message || !*message) continue;
    co_return Response::decode((*message)->bytes);
  }
}

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

}  // namespace vemrid::pair::detail
