#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "vemri_agent/endpoint/unix.hpp"
#include "vemri_core/error.hpp"

// The daemon's two listening sockets at their places in the runtime directory.
namespace vemrid::paths {

using vemri_agent::endpoint::unix::UnixSocketEndpoint;

// The agent socket ($XDG_RUNTIME_DIR/vemri/agent.sock). A missing runtime directory is a
// protocol error with the path's own text; a bind failure is passed on unchanged.
vemri_core::Result<UnixSocketEndpoint> bind_default_endpoint(boost::asio::any_io_executor executor);
// The control socket ($XDG_RUNTIME_DIR/vemri/control.sock), with the same failures.
vemri_core::Result<UnixSocketEndpoint> bind_control_endpoint(boost::asio::any_io_executor executor);

}  // namespace vemrid::paths
