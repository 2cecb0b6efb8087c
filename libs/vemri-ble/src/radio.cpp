#include "vemri_ble/radio.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/timeout.hpp"
#include "bluez/session.hpp"
#include "dbus/bus_address.hpp"
#include "search.hpp"

namespace vemri_ble::radio {

namespace asio = boost::asio;
namespace search = btle::search;

namespace {

// Until bluetoothd owns its name on the bus.
asio::awaitable<void> until_bluez_starts(bluez::Result<dbus::Subscription>& owners) {
  if (!owners) co_return co_await search::idle();
  while (auto change = co_await owners->next()) {
    auto read = change->read<std::string, std::string, std::string>();
    if (read && !std::get<2>(*read).empty()) co_return;
  }
}

// Until an event that may let a search succeed, or the end of the stream (bluetoothd went).
asio::awaitable<void> until_something_changes(bluez::AdapterEvents& events,
                                              search::Candidates& candidates,
                                              const search_memory::SearchMemory& memory) {
  using Kind = bluez::AdapterEvent::Kind;
  while (auto event = co_await events.next()) {
    if (event->kind == Kind::AdapterAdded) co_return;
    if (event->kind == Kind::AdapterChanged && event->powered == true) co_return;
    auto judged = co_await candidates.judge(*event, memory);
    if (judged && search_policy::tried_at_once(judged->rank)) co_return;
  }
}

asio::awaitable<void> changes(const search_memory::SearchMemory& memory, bool was_unusable) {
  auto session = co_await bluez::Session::open();
  // No bus: it may come back on its socket.
  if (!session) co_return co_await dbus::until_bus_socket_made();
  auto owners = co_await (*session)->bluez_owner_changes();
  auto present = co_await (*session)->bluez_present();
  if (!present || !*present) co_return co_await until_bluez_starts(owners);
  auto events = co_await (*session)->events();
  if (!events) co_return co_await until_bluez_starts(owners);  // it went meanwhile
  auto adapters = co_await (*session)->adapters();
  if (!adapters) co_return;
  const auto usable =
      search_policy::adapters_to_use(*adapters, memory.paired_phone(), memory.widen_next());
  // Looked at once the events are subscribed to: bluetoothd may have come back, or an adapter
  // been switched on, after the search found none and before this watch began; waiting for the
  // event would miss it and cost the whole back-off.
  if (was_unusable && !usable.empty()) co_return;
  const auto scanning = co_await search::start_scans(usable);
  search::Candidates candidates(*adapters, search_policy::LeftAlone());
  co_await until_something_changes(*events, candidates, memory);
  for (const auto& adapter : scanning.adapters) co_await adapter.stop_scan();  // outcome ignored
}

}  // namespace

std::optional<std::string> problem(const vemri_core::Error& search_failure) {
  if (!search_failure.is(vemri_core::Error::Kind::Protocol)) return std::nullopt;
  const auto reason = search_failure.reason();
  if (reason == search::kNoSession.text()) return "no system bus";
  if (reason == search::kNoAdapterList.text()) {
    if (search_failure.cause() == search::kNoBluez) return std::string(search::kNoBluez);
    return "cannot list the bluetooth adapters: " + search_failure.cause();
  }
  if (reason == search::kNoAdapter.text()) return "no bluetooth adapter";
  if (reason == search::kAdaptersOff.text()) return "the bluetooth adapter is off";
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> problem() {
  // Nothing is known of the paired phone's adapter here: any powered adapter will do.
  const search_memory::SearchMemory nothing_known(co_await asio::this_coro::executor);
  auto radio = co_await search::open_radio(nothing_known);
  if (radio) co_return std::nullopt;
  co_return problem(radio.error());
}

asio::awaitable<bool> watch(std::chrono::steady_clock::duration limit,
                            const search_memory::SearchMemory& memory, bool was_unusable) {
  co_return co_await async::with_timeout(limit, changes(memory, was_unusable));
}

}  // namespace vemri_ble::radio
