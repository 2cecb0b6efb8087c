#include <async/owner.hpp>
#include <async/race.hpp>

#include "vemri_ble/btle.hpp"
#include "vemri_ble/client.hpp"
#include "vemri_ble/radio.hpp"
#include "vemri_ble/search_memory.hpp"
#include "vemri_ble/search_policy.hpp"
#include "vemrid/link.hpp"

// The radio of the daemon: Bluetooth LE through BlueZ, with the session handshake of the
// phone client.
namespace vemrid::link {

namespace {

namespace asio = boost::asio;
using vemri_ble::btle::BleTransport;
using vemri_ble::client::TransportPhoneClient;
using vemri_ble::search_memory::SearchMemory;
using vemri_core::Error;
using vemri_core::fail;

class BleConnection final : public Connection {
 public:
  BleConnection(std::shared_ptr<BleTransport> transport, std::shared_ptr<SearchMemory> memory)
      : transport_(std::move(transport)), memory_(std::move(memory)) {}

  std::string_view peer_id() const override { return transport_->peer_id(); }

  // A peripheral that only lists our service is given up, its handshake cut short, as soon as
  // the paired phone is back: a silent one would hold it for the handshake's whole limit. It has
  // done nothing wrong, and the memory learns nothing of it.
  asio::awaitable<Result<std::shared_ptr<PhoneClient>>> handshake(
      const vemri_crypto::session::StaticIdentity& identity,
      std::span<const std::uint8_t> phone_static_key) override {
    std::optional<Result<std::shared_ptr<TransportPhoneClient>>> shaken;
    const auto shake = [&]() -> asio::awaitable<void> {
      const vemri_ble::client::Timeouts timeouts;
      shaken = co_await TransportPhoneClient::connect_paired(transport_, identity, phone_static_key,
                                                             timeouts);
    };
    const auto watch = [&]() -> asio::awaitable<void> { co_await transport_->outranked(); };
    co_await async::first_of(shake(), watch());
    if (!shaken) co_return fail(Error::policy("set aside for a better candidate"));
    auto& client = *shaken;
    if (!client) {
      memory_->failed(transport_->peer_id(),
                      vemri_ble::search_policy::outcome_of_handshake(client.error()),
                      std::chrono::steady_clock::now());
      co_return fail(client.error());
    }
    memory_->linked(transport_->peer_id());
    client_ = *client;
    co_return std::shared_ptr<PhoneClient>(std::move(*client));
  }

  asio::awaitable<void> disconnect() override { co_await transport_->disconnect(); }
  // The client's reader stops when the phone's notifications end and when an answer cannot
  // be opened: either way nothing will be answered on this link any more.
  asio::awaitable<void> closed() override { co_await client_->closed(); }

 private:
  std::shared_ptr<BleTransport> transport_;
  std::shared_ptr<SearchMemory> memory_;
  std::shared_ptr<vemri_ble::client::TransportPhoneClient> client_;
};

class BleConnector final : public Connector {
 public:
  explicit BleConnector(std::shared_ptr<SearchMemory> memory) : memory_(std::move(memory)) {}

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      Duration window, const std::vector<std::string>& excluded) override {
    const vemri_ble::search_policy::SearchTimings timings;
    auto transport = co_await BleTransport::connect_excluding(window, excluded, timings, memory_);
    radio_unusable_ = !transport && vemri_ble::radio::problem(transport.error());
    if (!transport) co_return fail(transport.error());
    co_return std::make_unique<BleConnection>(std::move(*transport), memory_);
  }

  asio::awaitable<bool> wait_for_change(Duration limit) override {
    co_return co_await vemri_ble::radio::watch(limit, *memory_, radio_unusable_);
  }

  std::optional<std::string> problem(const Error& failure) const override {
    return vemri_ble::radio::problem(failure);
  }

  // The memory holds every connection a search made or requested until it is disconnected.
  asio::awaitable<void> disconnect_abandoned() override {
    co_await vemri_ble::btle::disconnect_held(*memory_);
  }

 private:
  std::shared_ptr<SearchMemory> memory_;
  // Whether the last search could not use the radio at all (as opposed to finding no phone).
  bool radio_unusable_ = false;
};

}  // namespace

std::unique_ptr<Connector> ble_connector(const std::filesystem::path& state_dir,
                                         asio::any_io_executor owner) {
  return std::make_unique<BleConnector>(std::make_shared<SearchMemory>(
      std::move(owner), vemri_ble::search_memory::kept_in(state_dir)));
}

std::pair<std::shared_ptr<ReconnectingPhone>, ReconnectingPhone::LinkFlag>
ReconnectingPhone::create(const boost::asio::any_io_executor& executor,
                          std::filesystem::path state_dir,
                          vemri_agent::identity::PairingRecord pairing,
                          std::shared_ptr<metadata_cache::MetadataCache> cache) {
  auto connector = ble_connector(state_dir, async::owner_of(executor));
  return create(executor, std::move(state_dir), std::move(pairing), std::move(cache),
                std::move(connector), Timings{});
}

}  // namespace vemrid::link
