#pragma once

#include <expected>
#include <string>

#include "vemri_ipc/control.hpp"

// The client side of one control-socket conversation: blocking, single-threaded, no time limit.
namespace vemri_ipc::client {

// Connects to the control socket, sends the request, reads and decodes the one response. A
// daemon's error record is a response, not a failure; every failure is a finished text.
std::expected<ControlResponse, std::string> exchange(ControlRequest request);

}  // namespace vemri_ipc::client
