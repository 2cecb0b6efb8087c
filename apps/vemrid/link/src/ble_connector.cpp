#include "vemri_ble/btle.hpp"
#include "vemri_ble/client.hpp"
#include "vemrid/link.hpp"

// The radio of the daemon: Bluetooth LE through BlueZ, with the session handshake of the
// phone client.
namespace vemrid::link {

namespace {

namespace asio = boost::asio;
using vemri_ble::btle::BleTransport;
using vemri_core::fail;

class BleConnection final : public Connection {
 public:
  explicit BleConnection(std::shared_ptr<BleTransport> transport)
      : transport_(std::move(transport)) {}

  std::string_view peer_id() const override { return transport_->peer_id(); }

  asio::awaitable<Result<std::shared_ptr<PhoneClient>>> handshake(
      const vemri_crypto::session::StaticIdentity& identity,
      std::span<const std::uint8_t> phone_static_key) override {
    const vemri_ble::client::Timeouts timeouts;
    auto client = co_await vemri_ble::client::TransportPhoneClient::connect_paired(
        transport_, identity, phone_static_key, timeouts);
    if (!client) co_return fail(client.error());
    client_ = *client;
    co_return std::shared_ptr<PhoneClient>(std::move(*client));
  }

  asio::awaitable<void> disconnect() override { co_await transport_->disconnect(); }
  // The client's reader stops when the phone's notifications end and when an answer cannot
  // be opened: either way nothing will be answered on this link any more.
  asio::awaitable<void> closed() override { co_await client_->closed(); }

 private:
  std::shared_ptr<BleTransport> transport_;
  std::shared_ptr<vemri_ble::client::TransportPhoneClient> client_;
};

class BleConnector final : public Connector {
 public:
  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      Duration window, const std::vector<std::string>& excluded) override {
    const vemri_ble::btle::SearchTimings timings;
    auto transport = co_await BleTransport::connect_excluding(window, excluded, timings);
    if (!transport) co_return fail(transport.error());
    co_return std::make_unique<BleConnection>(std::move(*transport));
  }
};

}  // namespace

std::unique_ptr<Connector> ble_connector() { return std::make_unique<BleConnector>(); }

std::pair<std::shared_ptr<ReconnectingPhone>, ReconnectingPhone::LinkFlag>
ReconnectingPhone::create(std::filesystem::path state_dir,
                          vemri_agent::identity::PairingRecord pairing,
                          std::shared_ptr<metadata_cache::MetadataCache> cache) {
  return create(std::move(state_dir), std::move(pairing), std::move(cache), ble_connector(),
                Timings{});
}

}  // namespace vemrid::link
