#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/mutex.hpp"
#include "async/notifier.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "vemri_agent/phone.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/ids.hpp"
#include "vemri_crypto/link.hpp"
#include "vemri_crypto/session.hpp"
#include "vemri_protocol/vemri.hpp"

// The phone client that talks to one connected phone over its secure link: one sealed
// request per operation, answers matched to their requests by request id.
namespace vemri_ble::client {

using Duration = std::chrono::steady_clock::duration;

// How long each wait for the phone may take. Quick operations are answered by the phone app
// alone; user operations may wait for the user to confirm on the phone.
struct Timeouts {
  Duration quick = std::chrono::seconds(15);  // list identities, fetch metadata, active window
  Duration user = std::chrono::seconds(120);  // sign, authorize a window, generate a key
  // Each awaited frame of the session handshake, and the whole handshake: a peripheral that
  // keeps sending frames that answer nothing would otherwise hold the search for ever.
  Duration handshake_frame = std::chrono::seconds(30);
  Duration handshake = std::chrono::seconds(30);
  // How long an answer that does not open yet may wait for one the phone sealed before it
  // (see sealed_order) while other answers are still to come.
  Duration reorder_grace = std::chrono::seconds(3);
};

// The established link, shared by the callers (sealing) and the reader (opening); its mutex
// keeps the nonces in wire order.
struct LinkCell {
  explicit LinkCell(vemri_crypto::link::SecureLink established) : link(std::move(established)) {}
  async::Mutex mutex;
  vemri_crypto::link::SecureLink link;
};

// Requests whose answer is awaited: request id to the sending half of its waiter. Once the
// reader has stopped the table is closed: it takes no more waiters.
struct PendingTable {
  async::Mutex mutex;
  std::map<std::uint64_t, async::OneShot<vemri_protocol::vemri::Response>::Sender> waiters;
  bool closed = false;
  async::Notifier closed_signal;
};

// The response reader: receives frames, reassembles, opens and decodes each message and hands
// it to its waiter. Runs until a receive fails or a message cannot be opened in any order
// before its grace is over; then the table is closed and every waiter still registered is
// released without an answer.
boost::asio::awaitable<void> read_loop(std::shared_ptr<transport::Transport> transport,
                                       std::shared_ptr<LinkCell> link,
                                       std::shared_ptr<PendingTable> pending,
                                       Duration reorder_grace);

// Held as a shared object; dropping the last reference aborts the reader. Each call keeps
// the client alive until it has finished.
class TransportPhoneClient final : public vemri_agent::phone::PhoneClient,
                                   public std::enable_shared_from_this<TransportPhoneClient> {
  struct Private {};

 public:
  // Starts the reader on the executor; the first request gets first_request_id.
  static std::shared_ptr<TransportPhoneClient> assemble(
      boost::asio::any_io_executor executor, std::shared_ptr<transport::Transport> transport,
      vemri_crypto::link::SecureLink established, std::uint64_t first_request_id,
      Timeouts timeouts = {});

  // Runs the session handshake as initiator over a freshly connected transport, pinned to
  // the paired phone's static key, and assembles the client (request ids from 3 on). On
  // failure the transport is released; disconnecting the phone is the caller's task.
  static boost::asio::awaitable<vemri_core::Result<std::shared_ptr<TransportPhoneClient>>>
  connect_paired(std::shared_ptr<transport::Transport> transport,
                 const vemri_crypto::session::StaticIdentity& identity,
                 std::span<const std::uint8_t> phone_static_key, Timeouts timeouts = {});

  TransportPhoneClient(Private, std::shared_ptr<transport::Transport> transport,
                       std::shared_ptr<LinkCell> link, std::shared_ptr<PendingTable> pending,
                       std::uint64_t first_request_id, Timeouts timeouts);
  ~TransportPhoneClient() override = default;

  boost::asio::awaitable<vemri_core::Result<std::vector<vemri_core::KeyMetadata>>> list_identities()
      override;
  boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> sign(
      vemri_agent::phone::SignRequest request) override;
  boost::asio::awaitable<vemri_core::Result<vemri_agent::phone::WindowGrant>> authorize_window(
      std::uint32_t duration) override;
  boost::asio::awaitable<vemri_core::Result<vemri_agent::phone::GeneratedKeyInfo>> generate_key(
      std::string_view key_type, std::uint32_t bits, std::string_view name) override;
  boost::asio::awaitable<vemri_core::Result<vemri_core::Bytes>> fetch_metadata() override;
  boost::asio::awaitable<vemri_core::Result<std::optional<std::string>>> active_window() override;

  // Completes once the reader has stopped (the link went, or an answer could not be opened):
  // every later call fails with "phone unavailable" without writing anything.
  boost::asio::awaitable<void> closed();

 private:
  // One request/response exchange: the request carries the id allocated here and body; the
  // limit starts once its last frame is written.
  boost::asio::awaitable<vemri_core::Result<vemri_protocol::vemri::Response>> exchange_within(
      vemri_protocol::vemri::Request::Value body, Duration limit);
  // Encodes, seals, fragments and writes one request; the link's mutex is held by the caller.
  static boost::asio::awaitable<vemri_core::Status> seal_and_send(
      transport::Transport& transport, vemri_crypto::link::SecureLink& link,
      const vemri_protocol::vemri::Request& request);
  boost::asio::awaitable<void> forget(std::uint64_t id);
  // One identity listing request and the mapping of its answer.
  boost::asio::awaitable<vemri_core::Result<std::vector<vemri_core::KeyMetadata>>>
  request_identities();
  // Sends the listing that later calls join until it has its answer.
  boost::asio::awaitable<vemri_core::Result<std::vector<vemri_core::KeyMetadata>>> lead_listing();

  using Listed = vemri_core::Result<std::vector<vemri_core::KeyMetadata>>;
  using Joined = std::vector<async::OneShot<Listed>::Sender>;

  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<LinkCell> link_;
  std::shared_ptr<PendingTable> pending_;
  async::AbortOnDrop reader_;
  async::Mutex ids_mutex_;
  vemri_core::RequestIdAllocator ids_;
  Timeouts timeouts_;
  // The identity listing in flight, if any, with the calls that joined it: concurrent listings
  // of one link share one request and each gets a copy of its answer, which is not kept.
  std::mutex listing_mutex_;
  std::optional<Joined> listing_;
};

}  // namespace vemri_ble::client
