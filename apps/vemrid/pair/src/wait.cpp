/*
 * Waits, after the confirmation was sent, until the phone reports the pairing stored, printing the
 * two confirm lines the first time it answers not stored. Each round after the first sends a
 * status poll; every round reads one response. A stored state ends with true, and a refusal prints
 * its reason and ends with false. Any other response is ignored. Send or receive errors end the
 * wait with that error.
 */
#include <ostream>

#include "async/timeout.hpp"
#include "exchange.hpp"
#include "text/text.hpp"
#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

namespace asio = boost::asio;
using vemri_core::fail;
using vemri_core::Result;
using vemri_protocol::vemri::Request;
using vemri_protocol::vemri::Response;

asio::awaitable<Result<bool>> wait_until_stored(vemri_ble::transport::Transport& transport,
                                                vemri_protocol::framing::Reassembler& reassembler,
                                                std::uint64_t& request_counter,
                                                std::size_t fragment_size, std::ostream& out,
                                                const PairingTimings& timings) {
  Duration paused{};
  bool confirm_lines_shown = false;
  // The first round reads the phone's answer to the confirmation itself.
  for (bool first = true;; first = false) {
    if (!first) {
      Request::Value poll = Request::PairingStatus();
      auto sent =
          co_await detail::send_counted(transport, request_counter, std::move(poll), fragment_size);
      if (!sent) co_return fail(std::move(sent.error()));
    }
    auto response =
        co_await detail::receive_response(transport, reassembler, timings.stored_frame_limit,
                                          "phone stopped answering after confirmation");
    if (!response) co_return fail(std::move(response.error()));
    if (const auto* state = std::get_if<Response::PairingState>(&response->value)) {
      if (state->stored) co_return true;
      if (!confirm_lines_shown) {
        detail::say(out, "Waiting for you to confirm on the phone…");
        detail::say(out, "(tap 'The codes match — pair')");
        confirm_lines_shown = true;
      }
    } else if (const auto* refusal = std::get_if<Response::Refusal>(&response->value)) {
      detail::say(out, "");
      detail::say(out, "The phone reported: " + text::printable(refusal->reason));
      co_return false;
    }
    co_await async::sleep(timings.poll_pause);
    paused += timings.poll_pause;
    // The sum counts requested pauses, not elapsed time; with a 1ms pause and an 80ms limit it
    // passes 80 after the 81st round, so rounds 2 to 81 send exactly 80 polls.
    if (paused > timings.stored_pause_limit) co_return false;
  }
}

}  // namespace vemrid::pair
