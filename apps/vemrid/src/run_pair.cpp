#include "log/log.hpp"
#include "vemri_agent/identity.hpp"
#include "vemrid/daemon.hpp"
#include "vemrid/entry.hpp"
#include "vemrid/state_dir.hpp"

#ifdef VEMRID_PAIR_HEADER
#include VEMRID_PAIR_HEADER
#endif

namespace vemrid {

boost::asio::awaitable<vemri_core::Status> run_pair() {
  auto store = vemri_agent::identity::WorkstationIdentityStore::open(state_dir());
  if (!store) co_return vemri_core::fail(std::move(store.error()));
  logging::info(kLogTarget, "workstation identity storage",
                {{"protection", store->protection_description()}});
#ifdef VEMRID_PAIR_HEADER
  co_return co_await pair::run_pairing(*store);
#else
  co_return vemri_core::fail(
      vemri_core::Error::protocol("this vemrid is built without the pairing command"));
#endif
}

}  // namespace vemrid
