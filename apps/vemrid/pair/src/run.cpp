#include "vemrid/pair/run.hpp"

#include <istream>
#include <ostream>

#include "async/blocking.hpp"
#include "async/race.hpp"
#include "async/timeout.hpp"
#include "exchange.hpp"
#include "log/log.hpp"
#include "sshkey/ed25519.hpp"
#include "text/text.hpp"
#include "vemri_crypto/pairing_flow.hpp"
#include "vemrid/metadata_cache.hpp"

namespace vemrid::pair {

namespace asio = boost::asio;
using vemri_agent::identity::PairingRecord;
using vemri_agent::identity::WorkstationIdentityStore;
using vemri_ble::transport::Transport;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;
using vemri_crypto::pairing_flow::PairingOutcome;
using vemri_crypto::pairing_flow::WorkstationPairing;
using vemri_protocol::framing::Reassembler;
using vemri_protocol::vemri::Request;
using vemri_protocol::vemri::Response;

namespace {

constexpr std::string_view kPhoneName = "Vemri phone";

// Probes until the phone reports that the user has scanned the code.
asio::awaitable<Status> await_scan(Transport& transport, Reassembler& reassembler,
                                   std::uint64_t& counter, std::size_t fragment_size,
                                   std::ostream& out, const PairingTimings& timings) {
  Duration paused{};
  bool scan_lines_shown = false;
  for (;;) {
    Request::Value probe = Request::PairingStatus();
    auto sent = co_await detail::send_counted(transport, counter, std::move(probe), fragment_size);
    if (!sent) co_return sent;
    auto response = co_await detail::receive_response(
        transport, reassembler, timings.probe_frame_limit, "phone stopped answering while waiting");
    if (!response) co_return fail(std::move(response.error()));
    if (const auto* state = std::get_if<Response::PairingState>(&response->value)) {
      if (state->scanned) co_return Status{};
      if (!scan_lines_shown) {
        detail::say(out, "Waiting for you to scan the code on the phone…");
        detail::say(out, "(Vemri app → Pair a workstation → Scan)");
        scan_lines_shown = true;
      }
      co_await async::sleep(timings.poll_pause);
      paused += timings.poll_pause;
      if (paused > timings.probe_pause_limit) {
        co_return fail(Error::timeout("nobody scanned the code"));
      }
    } else if (const auto* refusal = std::get_if<Response::Refusal>(&response->value)) {
      detail::say(out, "");
      detail::say(out, "The phone reported: " + text::printable(refusal->reason));
      co_return fail(Error::protocol("phone rejected the pairing probe"));
    } else {
      co_return fail(Error::protocol("unexpected response to the probe"));
    }
  }
}

// The pairing handshake, request by request; the phone's metadata signing key may come with
// any reply, and the last non-empty one is kept in signing_key.
asio::awaitable<Result<PairingOutcome>> handshake(
    Transport& transport, Reassembler& reassembler, std::uint64_t& counter,
    std::size_t fragment_size, const vemri_crypto::session::StaticIdentity& identity,
    Bytes& signing_key, std::ostream& out, const PairingTimings& timings) {
  auto pairing = WorkstationPairing::start(identity);
  if (!pairing) co_return fail(std::move(pairing.error()));
  for (;;) {
    auto message = pairing->write_message();
    if (!message) co_return fail(std::move(message.error()));
    Request::Value request = Request::PairingHandshake{std::move(*message)};
    auto sent =
        co_await detail::send_counted(transport, counter, std::move(request), fragment_size);
    if (!sent) co_return fail(std::move(sent.error()));
    auto response =
        co_await detail::receive_response(transport, reassembler, timings.handshake_frame_limit,
                                          "phone did not answer during pairing");
    if (!response) co_return fail(std::move(response.error()));
    if (auto* answer = std::get_if<Response::PairingHandshake>(&response->value)) {
      if (!answer->signing_key.empty()) {
        // Every metadata bundle will be checked against this key: one that could never verify
        // one, or under which bundles could be forged (a small-order point), is a bad answer.
        if (!sshkey::ed25519::is_valid_public_key(answer->signing_key)) {
          co_return fail(Error::protocol("unexpected response during pairing"));
        }
        signing_key = std::move(answer->signing_key);
      }
      if (answer->reply.empty()) break;
      if (auto read = pairing->read_message(answer->reply); !read) {
        co_return fail(std::move(read.error()));
      }
      if (pairing->is_finished()) break;
    } else if (const auto* refusal = std::get_if<Response::Refusal>(&response->value)) {
      detail::say(out, "");
      detail::say(out, "The phone refused the pairing: " + text::printable(refusal->reason));
      co_return fail(Error::verification("phone refused pairing"));
    } else if (std::holds_alternative<Response::Identities>(response->value)) {
      co_return fail(Error::protocol("unexpected identities during pairing"));
    } else {
      co_return fail(Error::protocol("unexpected response during pairing"));
    }
  }
  co_return pairing->finish();
}

void show_code(std::ostream& out, std::string_view code) {
  detail::say(out, "┌────────────────────────────┐");
  detail::say(out, "│  Pairing code:  " + std::string(code) + "     │");
  detail::say(out, "└────────────────────────────┘");
  detail::say(out, "");
  detail::say(out, "The phone is showing a code too. Confirm on the phone only if");
  detail::say(out, "they are identical.");
  detail::say(out, "");
  out << "Do the codes match? [y/N] " << std::flush;
}

// The user's verdict from one line; none when the input cannot be read. End of input is a no.
std::optional<bool> read_answer(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  return answer_accepts(line);
}

// The mark and the cache belong to the pairing they came from: the new phone's history starts
// afresh, or its bundles would be held to the old phone's generations. The old pairing's
// history is kept until the new record is in place, so that a failure leaves the old pairing
// with its own mark; and it is cleared before, so that no failure leaves the new pairing under
// the old mark. The record is written first: the write is what most likely fails.
Status store_pairing(const WorkstationIdentityStore& store, const PairingRecord& record) {
  auto staged = store.stage_pairing(record);
  if (!staged) return fail(std::move(staged.error()));
  auto history = metadata_cache::forget(store);
  if (!history) return fail(std::move(history.error()));
  // A failure here puts the old history back as `history` goes.
  if (auto committed = staged->commit(); !committed) return committed;
  history->discard();
  return {};
}

}  // namespace

bool answer_accepts(std::string_view line) {
  if (!text::is_utf8(line)) return false;
  const auto answer = text::trim(line);
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

asio::awaitable<Status> run_pairing(const WorkstationIdentityStore& store, PairingIo& io) {
  const auto& timings = io.timings;
  if (io.check_radio) {
    if (auto usable = co_await io.check_radio(); !usable) co_return usable;
  }
  {
    // The payload serves the printout only: its nonce never goes over the radio.
    auto payload = build_payload(store);
    if (!payload) co_return fail(std::move(payload.error()));
    if (auto printed = print_pairing(*payload, io.out); !printed) co_return printed;
  }

  detail::say(io.out, "Connecting over Bluetooth…");
  auto phone = co_await io.connect(timings.discovery_window);
  if (!phone) co_return fail(std::move(phone.error()));
  const auto& transport = phone->transport;
  detail::say(io.out, "Connected.");
  detail::say(io.out, "");

  auto identity = store.identity();
  if (!identity) co_return fail(std::move(identity.error()));
  const std::size_t fragment_size = transport->fragment_size();
  Reassembler reassembler(detail::kMaxMessage, detail::kMaxPartialMessages);
  std::uint64_t counter = 1;

  if (auto scanned =
          co_await await_scan(*transport, reassembler, counter, fragment_size, io.out, timings);
      !scanned) {
    co_return scanned;
  }
  detail::say(io.out, "Scan detected. Completing the handshake…");
  detail::say(io.out, "");

  Bytes signing_key;
  auto outcome = co_await handshake(*transport, reassembler, counter, fragment_size, *identity,
                                    signing_key, io.out, timings);
  if (!outcome) co_return fail(std::move(outcome.error()));

  show_code(io.out, outcome->code);
  // The user may take a while; the bus and the link are served meanwhile.
  auto& in = io.in;
  const auto accepted = co_await async::blocking([&in] { return read_answer(in); });
  if (!accepted) co_return fail(Error::protocol("cannot read confirmation"));

  // The confirmation reuses the counter's value as request id and frame message id, and leaves
  // the counter as it is.
  Request confirmation{{counter}, Request::PairingConfirm{*accepted}};
  auto confirmed =
      co_await detail::send_request(*transport, std::move(confirmation), counter, fragment_size);
  if (!confirmed) co_return confirmed;
  if (!*accepted) {
    detail::say(io.out, "Pairing cancelled. Nothing was stored on either side.");
    co_return Status{};
  }

  auto stored =
      co_await wait_until_stored(*transport, reassembler, counter, fragment_size, io.out, timings);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) {
    detail::say(io.out, "");
    detail::say(io.out, "The phone did not confirm. Nothing was stored on this side.");
    detail::say(io.out, "Tap 'The codes match — pair' on the phone and run this again.");
    co_return fail(Error::timeout("phone never stored the pairing"));
  }
  if (signing_key.empty()) {
    co_return fail(Error::protocol("phone did not send its metadata signing key"));
  }
  const PairingRecord record{
      Bytes(outcome->peer_static_key.begin(), outcome->peer_static_key.end()),
      std::move(signing_key), std::string(kPhoneName), unix_seconds(io.now())};
  if (auto stored = store_pairing(store, record); !stored) co_return stored;
  detail::say(io.out, "Paired. This workstation can now request signatures.");
  co_return Status{};
}

asio::awaitable<Status> run_pairing_until(const WorkstationIdentityStore& store, PairingIo& io,
                                          asio::awaitable<void> stop) {
  // The phone the run connects, kept here: an abandoned run drops its own copy as it unwinds.
  std::optional<ConnectedPhone> connected;
  PairingIo watched = io;
  watched.connect = [&connected, connect = io.connect](
                        Duration window) -> asio::awaitable<Result<ConnectedPhone>> {
    auto phone = co_await connect(window);
    if (phone) connected = *phone;
    co_return phone;
  };
  Status result;
  const auto running = [&]() -> asio::awaitable<void> {
    result = co_await run_pairing(store, watched);
  };
  // A read of the answer cannot be cancelled; given up, it ends, and so can the run.
  const auto stopping = [&]() -> asio::awaitable<void> {
    co_await std::move(stop);
    io.give_up_input();
  };
  if (co_await async::first_of(running(), stopping()) == 0) co_return result;
  const auto limit = io.timings.disconnect_limit;
  bool disconnected = true;
  if (connected) {
    logging::info(kLogTarget, "disconnecting the phone");
    disconnected = co_await connected->disconnect(limit);
  } else {
    // A connect the stop cut short may still bring the link up.
    disconnected = co_await async::with_timeout(limit, io.disconnect_abandoned());
  }
  if (!disconnected) {
    logging::warn(
        kLogTarget, "gave up disconnecting the phone",
        {{"limit_secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
  }
  co_return fail(Error::protocol("stopped by a signal"));
}

}  // namespace vemrid::pair
