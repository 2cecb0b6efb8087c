#pragma once

#include "vemrid/pair/run.hpp"

namespace vemrid::pair::detail {

// The production radio: one Bluetooth LE search and connection, excluding nothing.
boost::asio::awaitable<vemri_core::Result<std::shared_ptr<vemri_ble::transport::Transport>>>
connect_ble(Duration window);

}  // namespace vemrid::pair::detail
