#include "let_go.hpp"

#include <algorithm>
#include <string_view>

namespace vemri_ble::btle {

namespace {

// Failures that say nothing of the link: bluetoothd did not answer, or we stopped listening.
// Any answer of bluetoothd's own (not connected, no such device) or its absence from the bus
// means there is no link of ours left.
constexpr std::string_view kUnsettled[] = {dbus::error_name::kNoReply, dbus::error_name::kCancelled,
                                           dbus::error_name::kDisconnected};

}  // namespace

boost::asio::awaitable<bool> let_go(const bluez::Peripheral& peripheral,
                                    search_memory::SearchMemory& memory) {
  const auto disconnected = co_await peripheral.disconnect();
  if (!disconnected &&
      std::ranges::find(kUnsettled, disconnected.error().name) != std::end(kUnsettled))
    co_return false;
  memory.released(peripheral.id());
  co_return true;
}

}  // namespace vemri_ble::btle
