#pragma once

#include <filesystem>

#include "vemri_ipc/error.hpp"

// Where the per-user agent and control sockets live: $XDG_RUNTIME_DIR/vemri/. Both read the
// environment afresh on every call and never look at the disk.
namespace vemri_ipc::runtime_dir {

inline constexpr ControlError not_set{"XDG_RUNTIME_DIR is not set"};

ControlResult<std::filesystem::path> agent_socket_path();
ControlResult<std::filesystem::path> control_socket_path();
// The directory of both sockets, $XDG_RUNTIME_DIR/vemri: this user's own, which other files of
// vemri that no other user may replace go to as well.
ControlResult<std::filesystem::path> directory();

}  // namespace vemri_ipc::runtime_dir
