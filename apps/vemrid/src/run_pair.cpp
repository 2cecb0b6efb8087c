#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "stop_signals.hpp"
#include "vemri_agent/identity.hpp"
#include "vemrid/daemon.hpp"
#include "vemrid/entry.hpp"
#include "vemrid/pair/run.hpp"
#include "vemrid/state_dir.hpp"

namespace vemrid {

boost::asio::awaitable<vemri_core::Status> run_pair() {
  // First: a stop ends the pairing as a failure, never the process with the phone still linked.
  StopSignals signals(co_await boost::asio::this_coro::executor);
  auto store = vemri_agent::identity::WorkstationIdentityStore::open(state_dir());
  if (!store) co_return vemri_core::fail(std::move(store.error()));
  logging::info(kLogTarget, "workstation identity storage",
                {{"protection", store->protection_description()}});
  co_return co_await pair::run_pairing(*store, signals.wait());
}

}  // namespace vemrid
