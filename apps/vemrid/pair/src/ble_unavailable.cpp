#include "vemrid/pair/run.hpp"

namespace vemrid::pair {

// Builds without the Bluetooth LE transport can print the code but never reach a phone.
boost::asio::awaitable<vemri_core::Result<std::shared_ptr<vemri_ble::transport::Transport>>>
connect_ble(Duration) {
  co_return vemri_core::fail(
      vemri_core::Error::protocol("this vemrid is built without Bluetooth LE"));
}

}  // namespace vemrid::pair
