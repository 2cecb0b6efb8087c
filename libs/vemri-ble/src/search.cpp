#include "search.hpp"

#include <algorithm>
#include <utility>

#include "async/timeout.hpp"
#include "cause.hpp"
#include "let_go.hpp"
#include "log/log.hpp"
#include "vemri_ble/btle.hpp"

namespace vemri_ble::btle::search {

namespace asio = boost::asio;
using search_policy::Outcome;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;

namespace {

constexpr std::string_view kTarget = "vemri_ble::btle";

bool carries_our_service(const std::optional<std::vector<std::string>>& uuids) {
  const auto service = uuid_text(SERVICE_UUID);
  return uuids && std::ranges::any_of(*uuids, [&](const std::string& uuid) {
           return bluez::same_uuid(uuid, service);
         });
}

// A session of its own, subscribed to the events of every adapter and scanning through those
// of the given adapters that are still there; none when that cannot be had.
asio::awaitable<std::optional<bluez::AdapterEvents>> watch_scanning(
    const std::vector<bluez::Adapter>& through) {
  auto session = co_await bluez::Session::open();
  if (!session) co_return std::nullopt;
  auto events = co_await (*session)->events();
  if (!events) co_return std::nullopt;
  auto adapters = co_await (*session)->adapters();
  if (!adapters) co_return std::nullopt;
  std::erase_if(*adapters, [&](const bluez::Adapter& adapter) {
    return std::ranges::none_of(
        through, [&](const bluez::Adapter& ours) { return ours.path() == adapter.path(); });
  });
  const auto scanning = co_await start_scans(*adapters);
  if (scanning.adapters.empty()) co_return std::nullopt;
  co_return std::move(*events);
}

}  // namespace

asio::awaitable<Scanning> start_scans(const std::vector<bluez::Adapter>& adapters) {
  Scanning scanning;
  for (const auto& adapter : adapters) {
    std::vector<std::string> filter{uuid_text(SERVICE_UUID)};
    if (auto started = co_await adapter.start_scan(std::move(filter))) {
      scanning.adapters.push_back(adapter);
    } else {
      scanning.refused = std::move(started.error());
    }
  }
  co_return scanning;
}

asio::awaitable<void> idle() {
  for (;;) co_await async::sleep(std::chrono::hours(24));
}

asio::awaitable<Result<Radio>> open_radio(const SearchMemory& memory) {
  auto session = co_await bluez::Session::open();
  if (!session) co_return fail(with_cause(Error::protocol(kNoSession), session.error()));
  auto adapters = co_await (*session)->adapters();
  if (!adapters) {
    // Most often nobody serves org.bluez: said so in words, rather than as the bus's error.
    const auto present = co_await (*session)->bluez_present();
    if (present && !*present)
      co_return fail(Error::protocol(kNoAdapterList).with_cause(std::string(kNoBluez)));
    co_return fail(with_cause(Error::protocol(kNoAdapterList), adapters.error()));
  }
  if (adapters->empty()) co_return fail(Error::protocol(kNoAdapter));
  const bool widen = memory.widen_next();
  auto used = search_policy::adapters_to_use(std::move(*adapters), memory.paired_phone(), widen);
  if (used.empty()) co_return fail(Error::protocol(kAdaptersOff));
  const bool widened = widen && used.size() > 1;
  co_return Radio{std::move(*session), std::move(used), widened};
}

// --- Candidates ---

Candidates::Candidates(std::vector<bluez::Adapter> adapters, search_policy::LeftAlone left_alone)
    : adapters_(std::move(adapters)), left_alone_(std::move(left_alone)) {}

void Candidates::looked_around(std::set<std::string> known,
                               std::set<std::string, std::less<>> in_use) {
  known_.insert(known.begin(), known.end());
  left_alone_.in_use_elsewhere(std::move(in_use));
}

bool Candidates::leaves_alone(std::string_view id, const SearchMemory& memory) const {
  return left_alone_.holds(id, memory, Clock::now());
}

const bluez::Adapter* Candidates::adapter_of(std::string_view id) const {
  const auto it = std::ranges::find_if(adapters_, [&](const bluez::Adapter& adapter) {
    return search_policy::below(id, adapter.path());
  });
  return it == adapters_.end() ? nullptr : &*it;
}

std::optional<bluez::Peripheral> Candidates::peripheral(std::string_view id) const {
  const auto* adapter = adapter_of(id);
  if (adapter == nullptr) return std::nullopt;
  auto peripheral = adapter->peripheral(id);
  if (!peripheral) return std::nullopt;
  return std::move(*peripheral);
}

asio::awaitable<std::optional<Candidate>> Candidates::judge(const bluez::AdapterEvent& event,
                                                            const SearchMemory& memory) {
  using Kind = bluez::AdapterEvent::Kind;
  if (event.kind != Kind::DeviceDiscovered && event.kind != Kind::DeviceUpdated)
    co_return std::nullopt;
  const std::string& id = event.path;
  if (adapter_of(id) == nullptr || leaves_alone(id, memory)) co_return std::nullopt;
  const auto phone = memory.paired_phone();
  search_policy::Sighting seen{.carries_our_service = carries_our_service(event.uuids),
                               .advertised = event.advertised,
                               .known_before = known_.contains(id),
                               .paired = phone == id};
  if (strangers_.contains(id) && !search_policy::worth_a_look(seen)) co_return std::nullopt;

  auto peripheral = this->peripheral(id);
  if (!peripheral) co_return std::nullopt;
  auto properties = co_await peripheral->properties();
  if (!properties) co_return std::nullopt;
  // bluetoothd's list, not the advertisement: for a device it holds resolved, its GATT cache.
  seen.carries_our_service = properties->has_service(uuid_text(SERVICE_UUID));
  seen.connected = properties->connected;
  if (!seen.connected) {
    if (seen.carries_our_service) {
      strangers_.erase(id);
    } else {
      strangers_.emplace(id);
    }
  }
  const auto rank = search_policy::rank_of(seen);
  if (rank == Rank::None) co_return std::nullopt;
  if (search_policy::the_paired_phone_elsewhere(id, phone) && adapter_of(*phone) != nullptr &&
      !leaves_alone(*phone, memory))
    co_return Candidate{*phone, Rank::Paired};
  co_return Candidate{id, rank};
}

// --- The watch for a better candidate ---

asio::awaitable<Candidate> outranking(std::shared_ptr<Candidates> candidates, Rank rank,
                                      const SearchMemory& memory) {
  // Nothing outranks the paired phone: no scan for its sake.
  if (rank < Rank::Paired) {
    if (auto events = co_await watch_scanning(candidates->adapters())) {
      while (auto event = co_await events->next()) {
        auto judged = co_await candidates->judge(*event, memory);
        if (judged && judged->rank > rank) co_return std::move(*judged);
      }
    }
  }
  co_await idle();
  co_return Candidate{};
}

// --- Search ---

Search::Search(Radio radio, std::span<const std::string> excluded, SearchMemory& memory,
               const SearchTimings& timings, Clock::time_point start, Clock::duration window)
    : radio_(std::move(radio)),
      memory_(memory),
      timings_(timings),
      start_(start),
      window_(window),
      candidates_(
          std::make_shared<Candidates>(radio_.adapters, search_policy::LeftAlone(excluded))) {}

asio::awaitable<Result<Candidate>> Search::next_candidate() {
  if (auto handed = memory_.take_outranker();
      handed && Clock::now() - handed->reported < search_policy::kOutrankerFresh) {
    co_await look_around();
    if (candidates_->adapter_of(handed->id) != nullptr &&
        !candidates_->leaves_alone(handed->id, memory_))
      co_return Candidate{std::move(handed->id), handed->rank};
  }
  // Why the last round could not scan, if it could not: the cause of a search that ends empty.
  std::optional<Error> unscanned;
  while (Clock::now() - start_ < window_) {
    auto found = co_await round(window_);
    // Every later round would fail on the closed connection as well, even once a bus is back.
    if (!found && bus_lost_) co_return fail(found.error());
    unscanned.reset();
    if (found) co_return std::move(*found);
    // Nothing found: the next round at once. No scan at all (bluetoothd is gone, the adapter
    // went off meanwhile): retrying at once would only spin.
    if (found.error().is(Error::Kind::Protocol)) {
      unscanned = std::move(found.error());
      co_await async::sleep(timings_.scan_retry_pause);
    }
  }
  if (unscanned) co_return fail(Error::phone_unavailable().with_cause(described(*unscanned)));
  co_return fail(Error::phone_unavailable());
}

asio::awaitable<bool> Search::connect(const bluez::Peripheral& peripheral) {
  const std::string& id = peripheral.id();
  // On record before the request: bluetoothd may bring the link up after a stop cut the
  // request short, and the link is then ours to end.
  memory_.holding(id);
  auto connected = co_await async::with_timeout(timings_.connect_limit, peripheral.connect());
  if (connected && *connected) co_return true;
  if (!connected) {
    logging::debug(kTarget, "connect timed out; likely a rotated address", {{"peripheral", id}});
  } else {
    logging::debug(kTarget, "connect failed; trying another",
                   {{"peripheral", id}, {"error", connected->error().display()}});
  }
  co_await give_up(peripheral, Outcome::ConnectFailed);
  co_return false;
}

asio::awaitable<void> Search::give_up(const bluez::Peripheral& peripheral, Outcome outcome) {
  candidates_->tried(peripheral.id());
  memory_.failed(peripheral.id(), outcome, Clock::now());
  co_await let_go(peripheral, memory_);
}

asio::awaitable<void> Search::look_around() {
  if (looked_around_) co_return;
  looked_around_ = true;
  auto devices = co_await radio_.session->devices();
  if (!devices) co_return;
  // A link this process made (or one the last run of it left, as its owner records) that is
  // still up: the phone has stopped advertising and its app holds the old link's state, so it
  // is connected afresh, whatever it offers now (its app may be away for the moment). So is
  // the paired phone's, whoever holds it: the record may be gone with a run that was killed.
  // Links of other accounts' daemons are left alone.
  const auto phone = memory_.paired_phone();
  const auto ours = [&](const std::string& id) {
    return memory_.holds(id) ||
           (phone && search_policy::device_of(*phone) == search_policy::device_of(id));
  };
  std::set<std::string> known;
  std::set<std::string, std::less<>> in_use;
  for (const auto& [id, properties] : *devices) {
    if (!properties.rssi && !properties.connected) known.insert(id);
    if (properties.connected && !ours(id)) in_use.emplace(search_policy::device_of(id));
  }
  candidates_->looked_around(std::move(known), std::move(in_use));
  for (const auto& [id, properties] : *devices) {
    if (!properties.connected || !ours(id)) continue;
    if (auto peripheral = candidates_->peripheral(id)) {
      logging::debug(kTarget, "phone still connected from before; connecting afresh",
                     {{"peripheral", id}});
      co_await let_go(*peripheral, memory_);
    }
  }
}

asio::awaitable<Result<Candidate>> Search::round(Clock::duration wait) {
  if (!events_) {
    auto events = co_await radio_.session->events();
    if (!events) {
      bus_lost_ = events.error().name == dbus::error_name::kDisconnected;
      co_return fail(
          with_cause(Error::protocol("cannot open the bluetooth event stream"), events.error()));
    }
    events_.emplace(std::move(*events));
  }
  // Before scanning: a device the scan reports afterwards had no report of its own then.
  co_await look_around();
  const auto scanning = co_await start_scans(radio_.adapters);
  if (scanning.adapters.empty()) {
    bus_lost_ = scanning.refused->name == dbus::error_name::kDisconnected;
    events_.reset();  // bluetoothd may be gone: the next round subscribes anew
    co_return fail(with_cause(Error::protocol("cannot start scanning"), *scanning.refused));
  }

  auto found = co_await first_candidate(wait);
  for (const auto& adapter : scanning.adapters) co_await adapter.stop_scan();  // outcome ignored
  if (!found) co_return fail(Error::phone_unavailable());
  co_return std::move(*found);
}

// The first candidate the events name that is tried at once; one that only might be the phone
// once none of those came within the fallback delay. None when the wait is over or the event
// stream ended.
asio::awaitable<std::optional<Candidate>> Search::first_candidate(Clock::duration wait) {
  const auto round_start = Clock::now();
  const auto deadline = round_start + wait;
  std::vector<std::string> fallbacks;
  for (;;) {
    const auto now = Clock::now();
    if (!fallbacks.empty() && now - round_start >= timings_.fallback_delay)
      co_return Candidate{fallbacks.front(), Rank::Fallback};
    if (now >= deadline) co_return std::nullopt;
    auto limit = deadline - now;
    if (!fallbacks.empty()) limit = std::min(limit, round_start + timings_.fallback_delay - now);
    auto event = co_await async::with_timeout(limit, events_->next());
    if (!event) continue;
    if (!*event) {
      events_.reset();  // ended: bluetoothd went away; the next round subscribes anew
      co_return std::nullopt;
    }
    auto judged = co_await candidates_->judge(**event, memory_);
    if (!judged) continue;
    if (search_policy::tried_at_once(judged->rank)) co_return std::move(*judged);
    if (std::ranges::find(fallbacks, judged->id) == fallbacks.end())
      fallbacks.push_back(judged->id);
  }
}

}  // namespace vemri_ble::btle::search
