// The response reader of the phone client: frames in, answers out to their waiters.

#include <algorithm>
#include <utility>

#include "async/timeout.hpp"
#include "frames.hpp"
#include "link_state.hpp"
#include "log/log.hpp"
#include "sealed_order.hpp"

namespace vemri_ble::client {

namespace asio = boost::asio;
using sealed_order::Clock;
using sealed_order::SealedOrder;
using vemri_core::Bytes;
using vemri_core::Result;
using vemri_protocol::vemri::Response;

namespace {

constexpr std::string_view kTarget = "vemri_ble::client";

// Whether an answer the phone sealed before the held ones may still arrive: frames of another
// answer are in, or a request other than theirs still waits for its answer.
bool earlier_may_come(const SealedOrder& order,
                      const vemri_protocol::framing::Reassembler& reassembler,
                      const LinkState& state) {
  if (!reassembler.idle()) return true;
  const auto held = order.held_ids();
  return std::ranges::any_of(state.waiters, [&](const auto& waiter) {
    return std::ranges::find(held, static_cast<std::uint16_t>(waiter.first % 65536)) == held.end();
  });
}

void dispatch(const Bytes& plaintext, LinkState& state) {
  auto response = Response::decode(plaintext);
  if (!response) {
    logging::warn(kTarget, "undecodable response; dropped");
    return;
  }
  const auto id = response->request_id.value;
  auto entry = state.waiters.find(id);
  if (entry == state.waiters.end()) {
    logging::warn(kTarget, "discarding a response for no outstanding request", {{"id", id}});
    return;
  }
  auto waiter = std::move(entry->second);
  state.waiters.erase(entry);
  waiter.send(std::move(*response));  // a waiter that stopped listening drops it
}

// The next frame; while answers are held, only until the oldest one's grace is over (none).
asio::awaitable<std::optional<Result<Bytes>>> next_frame(transport::Transport& transport,
                                                         const SealedOrder& order, Duration grace) {
  if (order.empty()) co_return co_await transport.recv();
  const auto left = order.oldest() + grace - Clock::now();
  if (left <= Duration::zero()) co_return std::nullopt;
  co_return co_await async::with_timeout(left, transport.recv());
}

}  // namespace

asio::awaitable<void> read_loop(std::shared_ptr<LinkState> state) {
  auto reassembler = frames::reassembler();
  SealedOrder order;
  for (;;) {
    auto frame = co_await next_frame(*state->transport, order, state->timeouts.reorder_grace);
    if (frame && !*frame) {
      logging::debug(kTarget, "link closed; response reader stopping",
                     {{"error", (*frame).error().display()}});
      break;
    }
    if (frame) {
      // A refused frame is dropped silently; the partial messages of other ids are kept.
      auto message = reassembler.accept(**frame);
      if (!message || !*message) continue;
      for (const auto& plaintext : order.take(state->link, std::move(**message), Clock::now()))
        dispatch(plaintext, *state);
      if (order.empty()) continue;
      if (!order.overfull() && earlier_may_come(order, reassembler, *state)) continue;
    }
    // The receive nonce no longer matches the phone's: nothing later could be opened.
    logging::error(kTarget, "sealed response rejected; closing the link",
                   {{"error", order.why().display()}});
    break;
  }

  // Every request still waiting, or still to be written, learns that no answer will come, and
  // no other will wait.
  state->closed = true;
  auto released = std::exchange(state->waiters, {});
  auto unwritten = std::exchange(state->outbox, {});
  state->closed_signal.notify();
}

}  // namespace vemri_ble::client
