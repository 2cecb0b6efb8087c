#include "search.hpp"

#include <algorithm>
#include <utility>

#include "async/timeout.hpp"
#include "cause.hpp"
#include "let_go.hpp"
#include "log/log.hpp"

namespace vemri_ble::btle::search {

namespace asio = boost::asio;
using search_memory::Outcome;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;

namespace {

constexpr std::string_view kTarget = "vemri_ble::btle";

bool below(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

}  // namespace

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
  auto used = adapters_to_use(std::move(*adapters), memory, widen);
  if (used.empty()) co_return fail(Error::protocol(kAdaptersOff));
  const bool widened = widen && used.size() > 1;
  co_return Radio{std::move(*session), std::move(used), widened};
}

std::vector<bluez::Adapter> adapters_to_use(std::vector<bluez::Adapter> adapters,
                                            const SearchMemory& memory, bool widen) {
  std::erase_if(adapters, [](const bluez::Adapter& adapter) { return !adapter.powered(); });
  // A laptop with an internal adapter and a dongle: the one that reached the paired phone last
  // is the one to use, as long as it is there and on.
  const auto phone = memory.paired_phone();
  const auto paired = std::ranges::find_if(adapters, [&](const bluez::Adapter& adapter) {
    return phone && below(*phone, adapter.path());
  });
  if (paired == adapters.end()) return adapters;
  if (!widen) return {*paired};
  std::iter_swap(adapters.begin(), paired);
  return adapters;
}

// --- Candidates ---

Candidates::Candidates(std::vector<bluez::Adapter> adapters, std::set<std::string> known,
                       std::set<std::string, std::less<>> in_use)
    : adapters_(std::move(adapters)), known_(std::move(known)), in_use_(std::move(in_use)) {}

const bluez::Adapter* Candidates::adapter_of(std::string_view id) const {
  const auto it = std::ranges::find_if(
      adapters_, [&](const bluez::Adapter& adapter) { return below(id, adapter.path()); });
  return it == adapters_.end() ? nullptr : &*it;
}

asio::awaitable<std::optional<std::pair<std::string, Standing>>> Candidates::judge(
    const bluez::AdapterEvent& event, const SkipSet& skip, const SearchMemory& memory) {
  using Kind = bluez::AdapterEvent::Kind;
  if (event.kind != Kind::DeviceDiscovered && event.kind != Kind::DeviceUpdated)
    co_return std::nullopt;
  const std::string& id = event.path;
  const auto none = std::pair{id, Standing::None};
  const auto* adapter = adapter_of(id);
  if (adapter == nullptr || skip.contains(id) || memory.avoided(id, Clock::now()) ||
      in_use_.contains(search_memory::device_of(id)))
    co_return none;
  const auto service = uuid_text(SERVICE_UUID);
  const bool carries_ours =
      event.uuids && std::ranges::any_of(*event.uuids, [&](const std::string& uuid) {
        return bluez::same_uuid(uuid, service);
      });
  const bool paired = memory.paired_phone() == id;
  if (strangers_.contains(id) && !carries_ours && !paired &&
      !(event.advertised && known_.contains(id)))
    co_return none;

  auto peripheral = adapter->peripheral(id);
  if (!peripheral) co_return none;
  auto properties = co_await peripheral->properties();
  // Somebody else's link (another account's daemon) is never touched: writing to the phone
  // through it, or through a second link from another adapter, would end that link's session.
  if (!properties || properties->connected) co_return none;
  if (properties->has_service(service)) {
    strangers_.erase(std::string(id));
    co_return through_the_paired_adapter(id, paired ? Standing::Paired : Standing::Listed, skip,
                                         memory);
  }
  strangers_.emplace(id);
  if (paired && event.advertised) co_return std::pair{id, Standing::Paired};
  if (event.advertised && known_.contains(id))
    co_return through_the_paired_adapter(id, Standing::Fallback, skip, memory);
  co_return none;
}

std::pair<std::string, Standing> Candidates::through_the_paired_adapter(
    const std::string& id, Standing standing, const SkipSet& skip,
    const SearchMemory& memory) const {
  // The paired phone reported through another adapter is connected through the one it linked
  // through last, while that one is in use: another adapter may reach it only badly.
  const auto phone = memory.paired_phone();
  if (!phone || *phone == id || search_memory::device_of(*phone) != search_memory::device_of(id) ||
      adapter_of(*phone) == nullptr || skip.contains(*phone) ||
      memory.avoided(*phone, Clock::now()))
    return {id, standing};
  return {*phone, Standing::Paired};
}

// --- Search ---

Search::Search(Radio radio, SkipSet& skip, SearchMemory& memory, const SearchTimings& timings,
               Clock::time_point start, Clock::duration window)
    : radio_(std::move(radio)),
      skip_(skip),
      memory_(memory),
      timings_(timings),
      start_(start),
      window_(window) {}

asio::awaitable<Result<bluez::Peripheral>> Search::next_connected() {
  // Why the last round could not scan, if it could not: the cause of a search that ends empty.
  std::optional<Error> unscanned;
  while (Clock::now() - start_ < window_) {
    auto found = co_await round(window_);
    // Every later round would fail on the closed connection as well, even once a bus is back.
    if (!found && bus_lost_) co_return fail(found.error());
    unscanned.reset();
    if (!found) {
      // Nothing found: the next round at once. No scan at all (bluetoothd is gone, the
      // adapter went off meanwhile): retrying at once would only spin.
      if (found.error().is(Error::Kind::Protocol)) {
        unscanned = std::move(found.error());
        co_await async::sleep(timings_.scan_retry_pause);
      }
      continue;
    }

    const std::string id = found->id();
    // On record before the request: bluetoothd may bring the link up after a stop cut the
    // request short, and the link is then ours to end.
    memory_.holding(id);
    auto connected = co_await async::with_timeout(timings_.connect_limit, found->connect());
    if (connected && *connected) co_return std::move(*found);
    if (!connected) {
      logging::debug(kTarget, "connect timed out; likely a rotated address", {{"peripheral", id}});
    } else {
      logging::debug(kTarget, "connect failed; trying another",
                     {{"peripheral", id}, {"error", connected->error().display()}});
    }
    skip_.insert(id);
    memory_.failed(id, Outcome::ConnectFailed, Clock::now());
    co_await let_go(*found, memory_);
  }
  if (unscanned) co_return fail(Error::phone_unavailable().with_cause(described(*unscanned)));
  co_return fail(Error::phone_unavailable());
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
           (phone && search_memory::device_of(*phone) == search_memory::device_of(id));
  };
  std::set<std::string> known;
  std::set<std::string, std::less<>> in_use;
  for (const auto& [id, properties] : *devices) {
    if (!properties.rssi && !properties.connected) known.insert(id);
    if (properties.connected && !ours(id)) in_use.emplace(search_memory::device_of(id));
  }
  candidates_.emplace(radio_.adapters, std::move(known), std::move(in_use));
  for (const auto& [id, properties] : *devices) {
    if (!properties.connected || !ours(id) || skip_.contains(id)) continue;
    const auto* adapter = candidates_->adapter_of(id);
    if (adapter == nullptr) continue;
    if (auto peripheral = adapter->peripheral(id)) {
      logging::debug(kTarget, "phone still connected from before; connecting afresh",
                     {{"peripheral", id}});
      co_await let_go(*peripheral, memory_);
    }
  }
}

asio::awaitable<Result<bluez::Peripheral>> Search::round(Clock::duration wait) {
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
  std::size_t scanning = 0;
  std::optional<dbus::Error> refused;
  for (const auto& adapter : radio_.adapters) {
    std::vector<std::string> filter{uuid_text(SERVICE_UUID)};
    auto started = co_await adapter.start_scan(std::move(filter));
    if (started) {
      ++scanning;
    } else {
      refused = started.error();
    }
  }
  if (scanning == 0) {
    bus_lost_ = refused->name == dbus::error_name::kDisconnected;
    events_.reset();  // bluetoothd may be gone: the next round subscribes anew
    co_return fail(with_cause(Error::protocol("cannot start scanning"), *refused));
  }

  auto found = co_await first_candidate(wait);
  for (const auto& adapter : radio_.adapters) co_await adapter.stop_scan();  // outcome ignored
  if (!found) co_return fail(Error::phone_unavailable());
  co_return std::move(*found);
}

// The first candidate the events name: the paired phone or one that lists our service at once;
// one that only might be the phone once none of those came within the fallback delay. None when
// the wait is over or the event stream ended.
asio::awaitable<std::optional<bluez::Peripheral>> Search::first_candidate(Clock::duration wait) {
  const auto round_start = Clock::now();
  const auto deadline = round_start + wait;
  std::vector<std::string> fallbacks;
  if (!candidates_) candidates_.emplace(radio_.adapters, std::set<std::string>{});
  for (;;) {
    const auto now = Clock::now();
    if (!fallbacks.empty() && now - round_start >= timings_.fallback_delay) {
      const auto* adapter = candidates_->adapter_of(fallbacks.front());
      if (auto peripheral = adapter->peripheral(fallbacks.front()))
        co_return std::move(*peripheral);
      fallbacks.erase(fallbacks.begin());
      continue;
    }
    if (now >= deadline) co_return std::nullopt;
    auto limit = deadline - now;
    if (!fallbacks.empty()) limit = std::min(limit, round_start + timings_.fallback_delay - now);
    auto event = co_await async::with_timeout(limit, events_->next());
    if (!event) continue;
    if (!*event) {
      events_.reset();  // ended: bluetoothd went away; the next round subscribes anew
      co_return std::nullopt;
    }
    auto judged = co_await candidates_->judge(**event, skip_, memory_);
    if (!judged || judged->second == Standing::None) continue;
    const auto& [id, standing] = *judged;
    if (standing == Standing::Fallback) {
      if (std::ranges::find(fallbacks, id) == fallbacks.end()) fallbacks.push_back(id);
      continue;
    }
    if (auto peripheral = candidates_->adapter_of(id)->peripheral(id))
      co_return std::move(*peripheral);
  }
}

}  // namespace vemri_ble::btle::search
