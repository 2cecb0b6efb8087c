// The response reader of the phone client: frames in, answers out to their waiters.

#include <algorithm>
#include <utility>

#include "async/timeout.hpp"
#include "frames.hpp"
#include "log/log.hpp"
#include "sealed_order.hpp"
#include "vemri_ble/client.hpp"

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
asio::awaitable<bool> earlier_may_come(const SealedOrder& order,
                                       const vemri_protocol::framing::Reassembler& reassembler,
                                       PendingTable& pending) {
  if (!reassembler.idle()) co_return true;
  const auto held = order.held_ids();
  auto guard = co_await pending.mutex.lock();
  co_return std::ranges::any_of(pending.waiters, [&](const auto& waiter) {
    return std::ranges::find(held, static_cast<std::uint16_t>(waiter.first % 65536)) == held.end();
  });
}

asio::awaitable<void> dispatch(const Bytes& plaintext, PendingTable& pending) {
  auto response = Response::decode(plaintext);
  if (!response) {
    logging::warn(kTarget, "undecodable response; dropped");
    co_return;
  }
  auto guard = co_await pending.mutex.lock();
  const auto id = response->request_id.value;
  auto entry = pending.waiters.find(id);
  if (entry == pending.waiters.end()) {
    logging::warn(kTarget, "discarding a response for no outstanding request", {{"id", id}});
    co_return;
  }
  auto waiter = std::move(entry->second);
  pending.waiters.erase(entry);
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

asio::awaitable<void> read_loop(std::shared_ptr<transport::Transport> transport,
                                std::shared_ptr<LinkCell> link,
                                std::shared_ptr<PendingTable> pending, Duration reorder_grace) {
  auto reassembler = frames::reassembler();
  SealedOrder order;
  for (;;) {
    auto frame = co_await next_frame(*transport, order, reorder_grace);
    if (frame && !*frame) {
      logging::debug(kTarget, "link closed; response reader stopping",
                     {{"error", (*frame).error().display()}});
      break;
    }
    if (frame) {
      // A refused frame is dropped silently; the partial messages of other ids are kept.
      auto message = reassembler.accept(**frame);
      if (!message || !*message) continue;
      std::vector<Bytes> opened;
      {
        auto guard = co_await link->mutex.lock();
        opened = order.take(link->link, std::move(**message), Clock::now());
      }
      for (const auto& plaintext : opened) co_await dispatch(plaintext, *pending);
      if (order.empty()) continue;
      if (!order.overfull() && co_await earlier_may_come(order, reassembler, *pending)) continue;
    }
    // The receive nonce no longer matches the phone's: nothing later could be opened.
    logging::error(kTarget, "sealed response rejected; closing the link",
                   {{"error", order.why().display()}});
    break;
  }

  // Every request still waiting learns that no answer will come, and no other will wait.
  std::map<std::uint64_t, async::OneShot<Response>::Sender> released;
  {
    auto guard = co_await pending->mutex.lock();
    pending->closed = true;
    released.swap(pending->waiters);
  }
  pending->closed_signal.notify();
}

}  // namespace vemri_ble::client
