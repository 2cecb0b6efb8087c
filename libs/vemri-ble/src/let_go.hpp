#pragma once

#include <boost/asio/awaitable.hpp>

#include "bluez/peripheral.hpp"
#include "vemri_ble/search_memory.hpp"

namespace vemri_ble::btle {

// Disconnects a peripheral this process connected, or asked to connect (bluetoothd then gives
// up the attempt), and lets the memory forget the connection once bluetoothd has answered. A
// disconnect that bluetoothd never answered, or that was cut short, may have left the link up:
// it stays on record, for a later search or the next run to end. True when bluetoothd answered.
boost::asio::awaitable<bool> let_go(const bluez::Peripheral& peripheral,
                                    search_memory::SearchMemory& memory);

}  // namespace vemri_ble::btle
