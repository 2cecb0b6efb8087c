#include <string>
#include <vector>

#include "async/timeout.hpp"
#include "vemri_ble/btle.hpp"
#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Result<ConnectedPhone>> connect_ble(
    Duration window, const std::filesystem::path& state_dir) {
  // The pairing run looks for any phone: nothing is excluded.
  const std::vector<std::string> excluded;
  const vemri_ble::btle::SearchTimings timings;
  auto memory = vemri_ble::search_memory::kept_in(state_dir);
  auto transport =
      co_await vemri_ble::btle::BleTransport::connect_excluding(window, excluded, timings, memory);
  if (!transport) co_return vemri_core::fail(std::move(transport.error()));
  std::shared_ptr<vemri_ble::btle::BleTransport> ble = std::move(*transport);
  auto disconnect = [ble, memory](Duration limit) -> boost::asio::awaitable<bool> {
    if (co_await async::with_timeout(limit, ble->disconnect())) co_return true;
    // Cut short, the link may well be up still: it stays this user's, for the next start to
    // disconnect.
    memory->holding(ble->peer_id());
    co_return false;
  };
  ConnectedPhone phone{ble, std::move(disconnect)};
  co_return phone;
}

}  // namespace vemrid::pair
