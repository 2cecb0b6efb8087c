#pragma once

#include "dbus/error.hpp"
#include "log/log.hpp"
#include "vemri_core/error.hpp"

namespace vemri_ble {

// A failure of bluetoothd (or of the bus) translated into the fixed text of our error: that
// text stays as it is, and what the bus said goes to DEBUG under it, for a user who asks why.
inline vemri_core::Error with_cause(vemri_core::Error error, const dbus::Error& cause) {
  logging::debug("vemri_ble::btle", error.reason(), {{"cause", cause.display()}});
  return error;
}

}  // namespace vemri_ble
