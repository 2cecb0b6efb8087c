#include "vemri_ble/btle.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "async/owner.hpp"
#include "async/race.hpp"
#include "async/timeout.hpp"
#include "cause.hpp"
#include "let_go.hpp"
#include "log/log.hpp"
#include "search.hpp"
#include "vemri_protocol/framing.hpp"

namespace vemri_ble::btle {

namespace asio = boost::asio;
using vemri_core::Bytes;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;

namespace {

constexpr std::string_view kTarget = "vemri_ble::btle";
// The smallest ATT MTU of Bluetooth LE, for a link whose MTU cannot be read.
constexpr std::uint16_t kMinimumMtu = 23;
// Room left below the negotiated MTU in every frame written to the phone. bluetoothd 5.66
// sends writes over its enhanced ATT bearer (an L2CAP credit-based channel), and there a write
// whose ATT PDU is longer than the MTU less 4 (the size of an L2CAP header) never reaches the
// peripheral although the D-Bus call succeeds: with MTU 517, values of 511 to 514 bytes are
// lost, 510 arrive. A smaller frame is always safe for the peer. Records of the write socket
// become the same writes on the same bearer, and the MTU AcquireWrite reports is the link's
// ATT MTU, as the MTU property is: the same room is kept below it.
constexpr std::uint16_t kWriteRoom = 4;

std::size_t write_fragment_limit(std::uint16_t mtu) {
  return vemri_protocol::framing::fragment_size_for_mtu(mtu > kWriteRoom ? mtu - kWriteRoom : 0);
}

using Clock = std::chrono::steady_clock;
using search_memory::SearchMemory;
using search_policy::Outcome;
using WriteSocket = asio::generic::seq_packet_protocol::socket;
constexpr vemri_core::Reason kNoSocket = "cannot open the write socket";
constexpr vemri_core::Reason kNoDiscovery = "characteristic discovery failed";
// A candidate given up for one that outranks it, whichever step it was at.
constexpr std::string_view kSetAside = "set aside for a better candidate";

// What bluetoothd answers to AcquireWrite when it offers no socket: a write is held by another
// client or the characteristic lacks the flag it needs, or it is a bluetoothd (or another
// org.bluez) without the method. WriteValue still serves then.
constexpr std::string_view kNoWriteSocket[] = {"org.bluez.Error.NotPermitted",
                                               "org.bluez.Error.NotSupported",
                                               "org.freedesktop.DBus.Error.UnknownMethod"};

std::optional<bluez::Characteristic> find_characteristic(
    const std::vector<bluez::Characteristic>& characteristics, const Uuid& uuid) {
  const auto text = uuid_text(uuid);
  auto it = std::ranges::find_if(characteristics, [&](const bluez::Characteristic& c) {
    return bluez::same_uuid(c.uuid, text);
  });
  if (it == characteristics.end()) return std::nullopt;
  return *it;
}

asio::awaitable<bluez::Status> discover_services(const bluez::Peripheral& peripheral,
                                                 const search_policy::SearchTimings& timings) {
  bluez::Status resolved;
  for (int attempt = 0; attempt < timings.discovery_tries; ++attempt) {
    resolved = co_await peripheral.discover_services(timings.discovery_wait);
    if (resolved) co_return resolved;
    co_await async::sleep(timings.discovery_pause);
  }
  co_return resolved;
}

// A connected peripheral made ready as the phone, or why it is not.
struct Prepared {
  bluez::Characteristic rx;
  bluez::Notifications notifications;
  std::optional<WriteSocket> write_socket;  // none: frames go as WriteValue calls
  std::size_t fragment_limit;
};
using Preparing = std::expected<Prepared, Error>;

struct AcquiredSocket {
  WriteSocket socket;
  std::uint16_t mtu;
};

// RX's write socket on the transport's owner, with the MTU bluetoothd reported; none where
// bluetoothd offers no socket, and frames go as WriteValue calls then.
asio::awaitable<std::expected<std::optional<AcquiredSocket>, Error>> open_write_socket(
    const bluez::Peripheral& peripheral, const bluez::Characteristic& rx,
    const asio::any_io_executor& owner) {
  auto acquired = co_await peripheral.acquire_write(rx);
  if (!acquired) {
    if (std::ranges::find(kNoWriteSocket, acquired.error().name) == std::end(kNoWriteSocket))
      co_return fail(with_cause(Error::protocol(kNoSocket), acquired.error()));
    logging::debug(kTarget, "no write socket for the phone; frames go as WriteValue calls",
                   {{"cause", acquired.error().display()}});
    co_return std::nullopt;
  }
  WriteSocket socket(owner);
  boost::system::error_code assigned;
  socket.assign(asio::generic::seq_packet_protocol(AF_UNIX, 0), acquired->socket.get(), assigned);
  if (assigned) co_return fail(Error::protocol(kNoSocket).with_cause(assigned.message()));
  acquired->socket.release();  // the Asio socket closes it from now on
  logging::debug(kTarget, "frames go through the phone's write socket", {{"mtu", acquired->mtu}});
  co_return AcquiredSocket{std::move(socket), acquired->mtu};
}

asio::awaitable<Preparing> prepare(const bluez::Peripheral& peripheral,
                                   const search_policy::SearchTimings& timings,
                                   const asio::any_io_executor& owner) {
  const auto discovered = co_await discover_services(peripheral, timings);
  if (!discovered) co_return fail(with_cause(Error::protocol(kNoDiscovery), discovered.error()));
  auto characteristics = co_await peripheral.characteristics();
  if (!characteristics)
    co_return fail(with_cause(Error::protocol(kNoDiscovery), characteristics.error()));
  auto rx = find_characteristic(*characteristics, RX_UUID);
  auto tx = find_characteristic(*characteristics, TX_UUID);
  if (!rx) co_return fail(Error::protocol(search_policy::kMissingRx));
  if (!tx) co_return fail(Error::protocol(search_policy::kMissingTx));
  auto subscribed = co_await peripheral.subscribe(*tx);
  if (!subscribed)
    co_return fail(
        with_cause(Error::protocol("cannot subscribe to notifications"), subscribed.error()));
  auto notifications = co_await peripheral.notifications();
  if (!notifications)
    co_return fail(
        with_cause(Error::protocol("cannot open the notification stream"), notifications.error()));
  auto acquired = co_await open_write_socket(peripheral, *rx, owner);
  if (!acquired) co_return fail(std::move(acquired.error()));
  if (*acquired)
    co_return Prepared{std::move(*rx), std::move(*notifications), std::move((*acquired)->socket),
                       write_fragment_limit((*acquired)->mtu)};
  const auto mtu = co_await peripheral.mtu(*rx);
  co_return Prepared{std::move(*rx), std::move(*notifications), std::nullopt,
                     write_fragment_limit(mtu.value_or(kMinimumMtu))};
}

// One candidate connected and prepared, or why not, or the candidate that outranked it meanwhile.
struct Tried {
  std::optional<Preparing> prepared;  // none: it did not connect, or was set aside
  std::optional<search::Candidate> better;
};

asio::awaitable<Tried> try_candidate(search::Search& search, const bluez::Peripheral& peripheral,
                                     search_policy::Rank rank, const SearchMemory& memory,
                                     const search_policy::SearchTimings& timings,
                                     const asio::any_io_executor& owner) {
  Tried tried;
  const auto attempt = [&]() -> asio::awaitable<void> {
    if (co_await search.connect(peripheral))
      tried.prepared = co_await prepare(peripheral, timings, owner);
  };
  const auto watch = [&]() -> asio::awaitable<void> {
    tried.better = co_await search::outranking(search.candidates(), rank, memory);
  };
  co_await async::first_of(attempt(), watch());
  co_return tried;
}

}  // namespace

struct BleTransport::Link {
  bluez::Notifications notifications;
  std::optional<WriteSocket> write_socket;

  // bluetoothd never writes to the socket it hands out for writing: it turns readable only
  // once bluetoothd hangs it up, as it does when the link goes, or it is closed here. Either
  // way the link is over, and the notification stream ends, so that a reader waiting in recv()
  // learns of it at once. One wait for the whole link, nothing per frame.
  static asio::awaitable<void> end_at_hang_up(std::shared_ptr<Link> link) {
    boost::system::error_code ec;
    co_await link->write_socket->async_wait(WriteSocket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::operation_aborted)
      logging::debug(kTarget, "the phone's write socket hung up; the link is gone");
    link->notifications.end();
  }

  // Gives the socket back: bluetoothd lets RX go for the next client that asks.
  void close_write_socket() {
    boost::system::error_code ignored;
    if (write_socket) write_socket->close(ignored);
  }
};

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[uuid[i] >> 4]);
    text.push_back(kHex[uuid[i] & 0x0f]);
  }
  return text;
}

asio::awaitable<Result<std::shared_ptr<BleTransport>>> BleTransport::connect_excluding(
    Duration window, std::span<const std::string> excluded, search_policy::SearchTimings timings,
    std::shared_ptr<SearchMemory> memory) {
  const auto caller = co_await asio::this_coro::executor;
  const auto owner = async::owner_of(caller);
  if (!memory) memory = std::make_shared<SearchMemory>(caller);
  auto radio = co_await search::open_radio(*memory);
  if (!radio) co_return fail(radio.error());
  const bool widened = radio->widened;
  search::Search search(std::move(*radio), excluded, *memory, timings, Clock::now(), window);
  // Why the last peripheral that connected could not be made ready, if it could not.
  std::optional<Error> unprepared;
  // A candidate that outranked the last one tried, to be tried next.
  std::optional<search::Candidate> next;
  for (;;) {
    if (!next) {
      auto found = co_await search.next_candidate();
      if (!found) {
        memory->search_ended(widened, false);
        co_return fail(unprepared.value_or(found.error()));
      }
      next = std::move(*found);
    }
    const auto candidate = *std::exchange(next, std::nullopt);
    auto peripheral = search.candidates()->peripheral(candidate.id);
    if (!peripheral) continue;
    auto tried =
        co_await try_candidate(search, *peripheral, candidate.rank, *memory, timings, owner);
    if (tried.better) {
      logging::debug(kTarget, kSetAside,
                     {{"peripheral", candidate.id}, {"better", tried.better->id}});
      co_await let_go(*peripheral, *memory);
      next = std::move(tried.better);
      continue;
    }
    if (!tried.prepared) continue;  // it did not connect
    auto& prepared = *tried.prepared;
    if (prepared) {
      memory->search_ended(widened, true);
      auto link = std::make_shared<Link>(std::move(prepared->notifications),
                                         std::move(prepared->write_socket));
      co_return std::make_shared<BleTransport>(
          Private{}, owner, candidate.id, std::move(*peripheral), std::move(prepared->rx),
          std::move(link), prepared->fragment_limit, memory, search.candidates(), candidate.rank);
    }
    // Some other peripheral the scan reported, or one whose set-up fails (a decoy, a phone
    // whose app is half there): let it go and search on, rather than start with it again.
    const auto& error = prepared.error();
    const auto outcome = search_policy::outcome_of_set_up(error);
    if (outcome == Outcome::NotAPhone) {
      logging::debug(kTarget, "not a Vemri phone; trying another",
                     {{"peripheral", candidate.id}, {"error", std::string(error.reason())}});
    } else {
      logging::debug(kTarget, "phone set-up failed; trying another",
                     {{"peripheral", candidate.id},
                      {"error", std::string(error.reason())},
                      {"cause", error.cause()}});
      unprepared = error;
    }
    co_await search.give_up(*peripheral, outcome);
  }
}

BleTransport::BleTransport(Private, asio::any_io_executor owner, std::string peer_id,
                           bluez::Peripheral peripheral, bluez::Characteristic rx,
                           std::shared_ptr<Link> link, std::size_t fragment_limit,
                           std::shared_ptr<SearchMemory> memory,
                           std::shared_ptr<search::Candidates> candidates, search_policy::Rank rank)
    : owner_(std::move(owner)),
      peer_id_(std::move(peer_id)),
      peripheral_(std::move(peripheral)),
      rx_characteristic_(std::move(rx)),
      link_(std::move(link)),
      fragment_limit_(fragment_limit),
      memory_(std::move(memory)),
      candidates_(std::move(candidates)),
      rank_(rank) {
  if (link_->write_socket) asio::co_spawn(owner_, Link::end_at_hang_up(link_), asio::detached);
}

BleTransport::~BleTransport() { link_->close_write_socket(); }

asio::awaitable<bool> BleTransport::disconnect() {
  ASYNC_EXPECT_OWNER(owner_);
  // Given back first, so that bluetoothd lets RX go while the link is still up rather than as
  // it tears the link down.
  link_->close_write_socket();
  co_return co_await let_go(peripheral_, *memory_);
}

asio::awaitable<void> BleTransport::outranked() const {
  ASYNC_EXPECT_OWNER(owner_);
  auto better = co_await search::outranking(candidates_, rank_, *memory_);
  logging::debug(kTarget, kSetAside, {{"peripheral", peer_id_}, {"better", better.id}});
  // The next search need not wait for its next report.
  memory_->outranked_by({std::move(better.id), better.rank, Clock::now()});
}

asio::awaitable<void> disconnect_held(SearchMemory& memory) {
  const auto held = memory.held();
  if (held.empty()) co_return;
  auto session = co_await bluez::Session::open();
  if (!session) co_return;
  auto adapters = co_await (*session)->adapters();
  if (!adapters) co_return;
  for (const auto& id : held) {
    for (const auto& adapter : *adapters) {
      if (auto peripheral = adapter.peripheral(id)) {
        logging::debug(kTarget, "disconnecting what a stopped search connected",
                       {{"peripheral", id}});
        co_await let_go(*peripheral, memory);
      }
    }
  }
}

asio::awaitable<Status> BleTransport::send(Bytes frame) {
  ASYNC_EXPECT_OWNER(owner_);
  // The library's error says nothing the caller could act on beyond "the phone is gone".
  if (!link_->write_socket) {
    auto written = co_await peripheral_.write_without_response(rx_characteristic_, frame);
    if (!written) {
      logging::debug(kTarget, "write to the phone failed", {{"cause", written.error().display()}});
      co_return fail(Error::phone_unavailable());
    }
    co_return Status{};
  }
  // One send is one record, whole or not at all (a seqpacket socket never takes part of one),
  // and so one write without response; bluetoothd sends no answer to wait for.
  boost::system::error_code ec;
  co_await link_->write_socket->async_send(asio::buffer(frame), 0,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    logging::debug(kTarget, "write to the phone failed", {{"cause", ec.message()}});
    co_return fail(Error::phone_unavailable());
  }
  co_return Status{};
}

asio::awaitable<Result<Bytes>> BleTransport::recv() {
  ASYNC_EXPECT_OWNER(owner_);
  auto notification = co_await link_->notifications.next();
  if (!notification) co_return fail(Error::phone_unavailable());
  co_return std::move(notification->value);
}

}  // namespace vemri_ble::btle
