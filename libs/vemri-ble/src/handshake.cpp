// The session handshake: the Noise messages travel in clear phone-protocol requests, each
// answered by the phone; the client starts once the phone's static key has been checked.

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "async/timeout.hpp"
#include "frames.hpp"
#include "log/log.hpp"
#include "vemri_ble/client.hpp"

namespace vemri_ble::client {

namespace asio = boost::asio;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;
using vemri_crypto::link::SecureLink;
using vemri_protocol::vemri::Request;
using vemri_protocol::vemri::Response;

namespace {

constexpr std::string_view kTarget = "vemri_ble::client";

// The phone's answer to the request with this id. An answer to another request (a late one
// from an earlier session on the same phone) is skipped, each frame under the same limit.
asio::awaitable<Result<Response>> receive_answer(transport::Transport& transport,
                                                 vemri_protocol::framing::Reassembler& reassembler,
                                                 std::uint64_t id, Duration frame_limit) {
  for (;;) {
    // Each frame gets the full limit afresh, so a phone that sends frames slowly but steadily is
    // held back only by the overall handshake limit set in connect_paired.
    auto frame = co_await async::with_timeout(frame_limit, transport.recv());
    if (!frame) co_return fail(Error::timeout("phone did not answer the handshake"));
    // A transport failure is returned as it came, not turned into a timeout.
    if (!*frame) co_return fail(frame->error());
    auto message = reassembler.accept(**frame);
    // Either the frame was only part of a message, or the reassembler rejected it; both keep
    // reading rather than fail the handshake.
    if (!message || !*message) continue;
    auto response = Response::decode((*message)->bytes);
    // A response that fails to decode is returned as its error; only a decoded answer bearing
    // another request's id is skipped.
    if (response && response->request_id.value != id) continue;
    co_return response;
  }
}

// Writes the link's handshake messages and reads the phone's answers until none is left.
asio::awaitable<Status> run_handshake(transport::Transport& transport, SecureLink& link,
                                      vemri_core::RequestIdAllocator& ids, Duration frame_limit) {
  auto reassembler = frames::reassembler();
  while (!link.is_handshake_finished()) {
    auto outgoing = link.next_handshake_message();
    if (!outgoing) co_return fail(outgoing.error());
    // The link has nothing more to send although it is not yet finished; finish() then decides
    // whether the handshake completed.
    if (!*outgoing) break;

    // The handshake takes its ids from the same allocator whose next id the client continues from,
    // so no id is used twice on this link.
    auto id = ids.allocate();
    if (!id) co_return fail(id.error());
    Request request{vemri_core::RequestId{*id}, Request::SessionHandshake{std::move(**outgoing)}};
    auto encoded = Request::encode(request);
    if (!encoded) co_return fail(encoded.error());
    auto sent = co_await frames::send_message(transport, *id, std::move(*encoded));
    if (!sent) co_return sent;

    auto answer = co_await receive_answer(transport, reassembler, *id, frame_limit);
    if (!answer) co_return fail(answer.error());
    if (const auto* reply = std::get_if<Response::SessionHandshake>(&answer->value)) {
      // An empty reply gives the link nothing to read; the loop simply asks the link for its next
      // message.
      if (reply->message.empty()) continue;
      auto read = link.read_handshake_message(reply->message);
      if (!read) co_return read;
      continue;
    }
    if (const auto* refusal = std::get_if<Response::Refusal>(&answer->value)) {
      logging::warn(kTarget, "phone refused the session handshake", {{"reason", refusal->reason}});
      // A refusal ends the handshake as a policy failure, with the phone's reason kept only in the
      // log.
      co_return fail(Error::policy("phone refused the session"));
    }
    co_return fail(Error::protocol("unexpected response to a session handshake"));
  }
  auto finished = link.finish();
  if (!finished) co_return fail(finished.error());
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TransportPhoneClient>>> TransportPhoneClient::connect_paired(
    std::shared_ptr<transport::Transport> transport,
    const vemri_crypto::session::StaticIdentity& identity,
    std::span<const std::uint8_t> phone_static_key, Timeouts timeouts) {
  auto link = SecureLink::initiator(identity, phone_static_key);
  if (!link) co_return fail(link.error());
  vemri_core::RequestIdAllocator ids(1);
  // Two limits apply: timeouts.handshake bounds the whole exchange, timeouts.handshake_frame each
  // wait for a frame.
  auto established = co_await async::with_timeout(
      timeouts.handshake, run_handshake(*transport, *link, ids, timeouts.handshake_frame));
  // The overall limit running out reads the same as a single frame timing out.
  if (!established) co_return fail(Error::timeout("phone did not answer the handshake"));
  if (!*established) co_return fail(established->error());

  logging::info(kTarget, "encrypted session established");
  // The client's owner runs on the executor of the coroutine that connected.
  auto executor = co_await asio::this_coro::executor;
  co_return assemble(std::move(executor), std::move(transport), std::move(*link), ids.next(),
                     timeouts);
}

}  // namespace vemri_ble::client
