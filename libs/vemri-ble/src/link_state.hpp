#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "async/notifier.hpp"
#include "async/oneshot.hpp"
#include "vemri_ble/client.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/ids.hpp"
#include "vemri_crypto/link.hpp"
#include "vemri_protocol/vemri.hpp"

// What one established phone link keeps, all of it on the link's owner, the one serial executor
// on which the client's calls, its writer and its reader run; none of it is touched elsewhere.
namespace vemri_ble::client {

// A request waiting for the writer, and who learns that its last frame went out.
struct Outgoing {
  vemri_protocol::vemri::Request request;
  async::OneShot<vemri_core::Status>::Sender written;
};

struct LinkState {
  LinkState(boost::asio::any_io_executor owner, std::shared_ptr<transport::Transport> transport,
            vemri_crypto::link::SecureLink established, std::uint64_t first_request_id,
            Timeouts timeouts)
      : owner(std::move(owner)),
        transport(std::move(transport)),
        timeouts(timeouts),
        link(std::move(established)),
        ids(first_request_id) {}

  const boost::asio::any_io_executor owner;
  const std::shared_ptr<transport::Transport> transport;
  const Timeouts timeouts;
  // The writer seals with its sending cipher, in the order its frames go out; the reader opens
  // with the receiving one, each answer under the nonce it was sealed under (window.hpp).
  vemri_crypto::link::SecureLink link;
  vemri_core::RequestIdAllocator ids;
  // Requests sealed whose answers have not opened yet: how many answers may still come, each
  // under a nonce of its own (the phone answers a request once at most).
  std::uint64_t answers_due = 0;

  // Requests whose answer is awaited: request id to the sending half of its waiter. Once the
  // reader has stopped the link is closed: it takes no more requests.
  std::map<std::uint64_t, async::OneShot<vemri_protocol::vemri::Response>::Sender> waiters;
  bool closed = false;
  async::Notifier closed_signal;

  // Requests in the order they go out; one writer takes them one at a time, so the frames of
  // two requests never interleave.
  std::deque<Outgoing> outbox;
  async::Notifier outbox_ready;

  // Identity listings share requests: a listing joins the youngest request in flight while
  // that one is younger than Timeouts::listing_join, and asks anew otherwise, also once the
  // request it joined has grown older than that without an answer. Each request in flight has
  // the ends of the calls that wait for it, its own caller's first. A success answers every
  // call waiting, whichever request it shared; a failure only the calls of its own request. No
  // answer is kept once handed out.
  using Listed = vemri_core::Result<std::vector<vemri_core::KeyMetadata>>;
  struct Listing {
    std::chrono::steady_clock::time_point asked;
    std::vector<async::OneShot<Listed>::Sender> waiting;
  };
  // In the order they were asked.
  std::vector<std::shared_ptr<Listing>> listings;
};

// The sending direction: seals, fragments and writes the requests of the outbox in order.
boost::asio::awaitable<void> write_loop(std::shared_ptr<LinkState> state);

// The receiving direction: receives frames, reassembles, opens each message in the receive
// window (window.hpp), decodes it and hands it to its waiter. Runs until a receive fails or a
// message opens nowhere in the window; then the link is closed and every waiter still
// registered, and every request not yet written, is released without an answer.
boost::asio::awaitable<void> read_loop(std::shared_ptr<LinkState> state);

}  // namespace vemri_ble::client
