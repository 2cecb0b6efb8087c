#pragma once

#include <filesystem>

namespace vemrid {

// The per-user directory of the workstation's private state: "vemri" under XDG_DATA_HOME when
// that is set and not empty, else under $HOME/.local/share, else under the system temporary
// directory. Computed from the environment at every call; never created or checked here (the
// identity store creates and restricts it when it is opened).
std::filesystem::path state_dir();

}  // namespace vemrid
