#include "vemri_ipc/runtime_dir.hpp"

#include <cstdlib>
#include <string_view>

namespace vemri_ipc::runtime_dir {
namespace {

ControlResult<std::filesystem::path> socket_path(std::string_view file_name) {
  auto dir = directory();
  if (!dir) return dir;
  return *dir / file_name;
}

}  // namespace

// The value is used byte for byte: it need not be UTF-8, and blanks or a relative value are
// kept as they are.
ControlResult<std::filesystem::path> directory() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value == '\0') return std::unexpected(not_set);
  return std::filesystem::path(std::string(value)) / "vemri";
}

ControlResult<std::filesystem::path> agent_socket_path() { return socket_path("agent.sock"); }
ControlResult<std::filesystem::path> control_socket_path() { return socket_path("control.sock"); }

}  // namespace vemri_ipc::runtime_dir
