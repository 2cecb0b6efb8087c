#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "vemri_ipc/control.hpp"

namespace vemri_cli {

// One control exchange with the daemon: the response, or a finished failure text.
using Exchange = std::function<std::expected<vemri_ipc::ControlResponse, std::string>(
    vemri_ipc::ControlRequest)>;

// Where the client writes and how it reaches the daemon; the program wires the process's
// streams and the control socket, tests wire their own.
struct Io {
  std::ostream& out;
  std::ostream& err;
  Exchange exchange;
};

// What a command prints on standard output when it succeeds, or its failure text. Output is
// collected whole first, so a failing command prints nothing there.
using Output = std::expected<std::string, std::string>;

}  // namespace vemri_cli
