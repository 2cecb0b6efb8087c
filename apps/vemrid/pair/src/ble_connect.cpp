#include <string>
#include <vector>

#include "vemri_ble/btle.hpp"
#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

boost::asio::awaitable<vemri_core::Result<std::shared_ptr<vemri_ble::transport::Transport>>>
connect_ble(Duration window, const std::filesystem::path& state_dir) {
  // The pairing run looks for any phone: nothing is excluded.
  const std::vector<std::string> excluded;
  const vemri_ble::btle::SearchTimings timings;
  auto memory = vemri_ble::search_memory::kept_in(state_dir);
  auto transport =
      co_await vemri_ble::btle::BleTransport::connect_excluding(window, excluded, timings, memory);
  if (!transport) co_return vemri_core::fail(std::move(transport.error()));
  co_return std::shared_ptr<vemri_ble::transport::Transport>(std::move(*transport));
}

}  // namespace vemrid::pair
