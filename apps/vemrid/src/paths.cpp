#include "vemrid/paths.hpp"

#include "vemri_ipc/runtime_dir.hpp"

namespace vemrid::paths {
namespace {

using vemri_core::Error;
namespace runtime_dir = vemri_ipc::runtime_dir;

// The path failure as a protocol error with the same text. Its reason must be a constant, so
// each failure the runtime directory can report is named here.
Error path_error(vemri_ipc::ControlError error) {
  if (error == runtime_dir::not_set) return Error::protocol(runtime_dir::not_set.text());
  return Error::protocol("the runtime socket path is unavailable");
}

vemri_core::Result<UnixSocketEndpoint> bind_at(
    boost::asio::any_io_executor executor, vemri_ipc::ControlResult<std::filesystem::path> path) {
  if (!path) return vemri_core::fail(path_error(path.error()));
  return UnixSocketEndpoint::bind(std::move(executor), std::move(*path));
}

}  // namespace

vemri_core::Result<UnixSocketEndpoint> bind_default_endpoint(
    boost::asio::any_io_executor executor) {
  return bind_at(std::move(executor), runtime_dir::agent_socket_path());
}

vemri_core::Result<UnixSocketEndpoint> bind_control_endpoint(
    boost::asio::any_io_executor executor) {
  return bind_at(std::move(executor), runtime_dir::control_socket_path());
}

}  // namespace vemrid::paths
