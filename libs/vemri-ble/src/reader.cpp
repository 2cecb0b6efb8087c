// The response reader of the phone client: frames in, answers out to their waiters.

#include <utility>

#include "frames.hpp"
#include "link_state.hpp"
#include "log/log.hpp"
#include "window.hpp"

namespace vemri_ble::client {

namespace asio = boost::asio;
using vemri_core::Bytes;
using vemri_protocol::vemri::Response;

namespace {

constexpr std::string_view kTarget = "vemri_ble::client";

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

// What an answer that did not open at the first attempt cost, for whoever asks why.
void note_cost(const window::Opened& opened) {
  if (opened.opens == 1) return;
  logging::debug(
      kTarget, "sealed response opened out of its order",
      {{"opens", opened.opens}, {"ahead", opened.ahead}, {"reordered", opened.reordered}});
}

}  // namespace

asio::awaitable<void> read_loop(std::shared_ptr<LinkState> state) {
  auto reassembler = frames::reassembler();
  for (;;) {
    auto frame = co_await state->transport->recv();
    if (!frame) {
      logging::debug(kTarget, "link closed; response reader stopping",
                     {{"error", frame.error().display()}});
      break;
    }
    // A refused frame is dropped silently; the partial messages of other ids are kept.
    auto message = reassembler.accept(*frame);
    if (!message || !*message) continue;
    const auto due = state->answers_due;
    auto opened = window::open(state->link, **message, due > 0 ? due - 1 : 0);
    if (!opened.plaintext) {
      // Forged, or in an order or under a nonce beyond the window's: cannot be told apart.
      logging::error(kTarget, "sealed response rejected; closing the link",
                     {{"error", opened.plaintext.error().display()}, {"opens", opened.opens}});
      break;
    }
    note_cost(opened);
    if (due > 0) --state->answers_due;
    dispatch(*opened.plaintext, *state);
  }

  // Every request still waiting, or still to be written, learns that no answer will come, and
  // no other will wait.
  state->closed = true;
  auto released = std::exchange(state->waiters, {});
  auto unwritten = std::exchange(state->outbox, {});
  state->closed_signal.notify();
}

}  // namespace vemri_ble::client
