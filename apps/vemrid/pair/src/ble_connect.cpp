#include <string>
#include <vector>

#include "async/timeout.hpp"
#include "vemri_ble/btle.hpp"
#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Result<ConnectedPhone>> connect_ble(
    Duration window, std::shared_ptr<vemri_ble::search_memory::SearchMemory> memory) {
  // The pairing run looks for any phone: nothing is excluded.
  const std::vector<std::string> excluded;
  const vemri_ble::search_policy::SearchTimings timings;
  auto transport =
      co_await vemri_ble::btle::BleTransport::connect_excluding(window, excluded, timings, memory);
  if (!transport) co_return vemri_core::fail(std::move(transport.error()));
  std::shared_ptr<vemri_ble::btle::BleTransport> ble = std::move(*transport);
  // Cut short, the link may well be up still: the memory keeps it this user's, for the next
  // start to disconnect.
  auto disconnect = [ble](Duration limit) -> boost::asio::awaitable<bool> {
    const auto done = co_await async::with_timeout(limit, ble->disconnect());
    co_return done&&* done;
  };
  ConnectedPhone phone{ble, std::move(disconnect)};
  co_return phone;
}

}  // namespace vemrid::pair
