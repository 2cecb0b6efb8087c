/*
 * Chooses the daemon's phone client at start-up from the pairing record and the environment.
 * Without a pairing, or when VEMRI_NO_BLE is set, it returns a placeholder phone, a flag that is
 * never raised, and stop steps that complete at once. Otherwise it creates the reconnecting link
 * and spawns its run loop on the phone's owner. The two stop steps are returned as closures over
 * the task handle, the end notifier and the phone. A stopping daemon calls stop_searching before
 * disconnect, so that no new link comes up after the live one is dropped.
 */
#include "phone_choice.hpp"

#include <async/notifier.hpp>
#include <async/owner.hpp>
#include <async/task.hpp>
#include <async/timeout.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "end_notice.hpp"
#include "log/log.hpp"
#include "vemrid/daemon.hpp"
#include "vemrid/link.hpp"
#include "vemrid/state_dir.hpp"
#include "vemrid/stop_limits.hpp"
#include "vemrid/unconnected_phone.hpp"

namespace vemrid {
namespace {

namespace asio = boost::asio;

// Completes at once; both stop steps use it when there is no link to stop.
asio::awaitable<void> nothing_to_stop() { co_return; }

// The flag is a fresh atomic shared with no link, so it reads false.
PhoneChoice unconnected() {
  return {std::make_shared<UnconnectedPhone>(), std::make_shared<std::atomic<bool>>(false),
          nothing_to_stop, nothing_to_stop};
}

// The phone is a coroutine parameter, so the task's frame keeps it alive for as long as its own
// run loop runs.
asio::awaitable<void> keep_linked(std::shared_ptr<link::ReconnectingPhone> phone) {
  co_await phone->run();
}

// A step of an attempt that cannot be cancelled (opening a bus connection) ends only when it
// completes, within its own deadline; the stop goes on without it after the limit.
asio::awaitable<void> stop_reconnecting(async::TaskHandle reconnect,
                                        std::shared_ptr<async::Notifier> ended) {
  // abort only requests cancellation. The wait below bounds how long a step that does not react to
  // it can hold the stop.
  reconnect.abort();
  // The timeout's outcome is dropped: the stop continues whether the task ended or kStearch
  // passed.
  static_cast<void>(co_await async::with_timeout(stop_limits::kSearch, ended->wait()));
}

PhoneChoice reconnecting(asio::any_io_executor executor,
                         const vemri_agent::identity::PairingRecord& pairing,
                         std::shared_ptr<metadata_cache::MetadataCache> cache) {
  auto [phone, connected] =
      link::ReconnectingPhone::create(executor, state_dir(), pairing, std::move(cache));
  // EndNotice is held together with the run loop in the spawned task, and this notifier is how
  // stop_reconnecting learns that the task has ended.
  auto ended = std::make_shared<async::Notifier>();
  auto reconnect =
      async::spawn(phone->owner(), async::holding(EndNotice(ended), keep_linked(phone)));
  // The closures copy the handle and the pointers, so the returned PhoneChoice can be moved and
  // called later, after these locals are gone.
  auto stop_searching = [reconnect, ended] { return stop_reconnecting(reconnect, ended); };
  // disconnect runs on the phone's owner, the same place the reconnect task was spawned.
  auto disconnect = [phone] { return async::on_owner(phone->owner(), phone->disconnect()); };
  return {std::move(phone), std::move(connected), std::move(stop_searching), std::move(disconnect)};
}

}  // namespace

PhoneChoice choose_phone(asio::any_io_executor executor,
                         const std::optional<vemri_agent::identity::PairingRecord>& pairing,
                         std::shared_ptr<metadata_cache::MetadataCache> cache) {
  // Logs a warning and continues as an unconnected daemon; this is not a failure.
  if (!pairing) {
    logging::warn(kLogTarget, "this workstation is not paired; run 'vemrid pair'");
    return unconnected();
  }
  // Its presence counts, whatever the value: VEMRI_NO_BLE= turns the radio off too.
  if (std::getenv("VEMRI_NO_BLE") != nullptr) {
    logging::info(kLogTarget, "VEMRI_NO_BLE set; not contacting a phone");
    return unconnected();
  }
  // Reached only with a pairing and no VEMRI_NO_BLE, so dereferencing pairing is safe here.
  return reconnecting(std::move(executor), *pairing, std::move(cache));
}

}  // namespace vemrid
