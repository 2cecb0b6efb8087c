#pragma once

#include <filesystem>

#include "vemri_ipc/error.hpp"

// Where the per-user agent and control sockets live: $XDG_RUNTIME_DIR/vemri/. Both read the
// environment afresh on every call and never look at the disk.
namespace vemri_ipc::runtime_dir {

inline constexpr ControlError not_set{"XDG_RUNTIME_DIR is not set"};

ControlResult<std::filesystem::path> agent_socket_path();
ControlResult<std::filesystem::path> control_socket_path();

}  // namespace vemri_ipc::runtime_dir
