// The request writer of the phone client: the outbox out to the phone, one request at a time.

#include "frames.hpp"
#include "link_state.hpp"

namespace vemri_ble::client {

namespace asio = boost::asio;
using vemri_core::fail;
using vemri_core::Status;
using vemri_protocol::vemri::Request;

namespace {

asio::awaitable<Status> seal_and_send(LinkState& state, const Request& request) {
  auto encoded = Request::encode(request);
  if (!encoded) co_return fail(encoded.error());
  // Sealed here, just before its frames go out, so the nonces follow the order on the wire.
  auto sealed = state.link.seal(*encoded);
  if (!sealed) co_return fail(sealed.error());
  ++state.answers_due;
  co_return co_await frames::send_message(*state.transport, request.request_id.value,
                                          std::move(*sealed));
}

}  // namespace

asio::awaitable<void> write_loop(std::shared_ptr<LinkState> state) {
  for (;;) {
    while (state->outbox.empty()) co_await state->outbox_ready.wait();
    Outgoing next = std::move(state->outbox.front());
    state->outbox.pop_front();
    // Its caller stopped waiting before it went out: nothing was sealed for it yet.
    if (!state->waiters.contains(next.request.request_id.value)) continue;
    // Written whole even when its caller has stopped waiting: a message cut short would leave
    // the phone's reassembly and the link's nonces out of step.
    next.written.send(co_await seal_and_send(*state, next.request));
  }
}

}  // namespace vemri_ble::client
