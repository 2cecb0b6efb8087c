#pragma once

#include <string>
#include <utility>

#include "dbus/error.hpp"
#include "vemri_core/error.hpp"

namespace vemri_ble {

// A failure of bluetoothd (or of the bus) as the fixed text of our error, with what the bus said
// kept on it for the code that handles the error to show, once, to a user who asks why.
inline vemri_core::Error with_cause(vemri_core::Error error, const dbus::Error& cause) {
  return std::move(error).with_cause(cause.display());
}

// An error that is itself the cause of another one: its display text and its own cause.
inline std::string described(const vemri_core::Error& error) {
  return error.cause().empty() ? error.display() : error.display() + " (" + error.cause() + ")";
}

}  // namespace vemri_ble
