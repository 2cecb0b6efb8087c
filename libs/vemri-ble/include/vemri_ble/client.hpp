#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "vemri_agent/phone.hpp"
#include "vemri_ble/transport.hpp"
#include "vemri_core/error.hpp"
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
  // How long a listing in flight takes in later listings, which share its answer. The phone
  // answers one in well under a second; one older than this was more likely lost than slow,
  // and the listings waiting for it ask again rather than wait out its limit (at most one
  // request for every such span while the phone is silent).
  Duration listing_join = std::chrono::seconds(2);
};

struct LinkState;

// Held as a shared object; dropping the last reference aborts its reader and writer. Each call
// keeps the client alive until it has finished.
//
// The link has one owner: the runtime loop (or strand) the client was assembled on. Its state,
// its request writer and its response reader live there, and each call hops onto it first and
// back to its caller's executor at the end: nothing is shared between threads.
class TransportPhoneClient final : public vemri_agent::phone::PhoneClient,
                                   public std::enable_shared_from_this<TransportPhoneClient> {
  struct Private {};

 public:
  // Starts the writer and the reader on the owner of the executor; the first request gets
  // first_request_id.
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

  TransportPhoneClient(Private, std::shared_ptr<LinkState> state);
  ~TransportPhoneClient() override;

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
  // One request/response exchange on the owner: the request carries the id allocated there
  // and body; the limit starts once its last frame is written.
  boost::asio::awaitable<vemri_core::Result<vemri_protocol::vemri::Response>> exchange_within(
      vemri_protocol::vemri::Request::Value body, Duration limit);

  std::shared_ptr<LinkState> state_;
  async::AbortOnDrop writer_;
  async::AbortOnDrop reader_;
};

}  // namespace vemri_ble::client
