#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vemri_cli {

// Creates the file or replaces its whole content; new files get the process's default
// permissions, a replaced one keeps its own. A failed write leaves the old content in place.
std::error_code write_file(const std::string& path, std::string_view content);

}  // namespace vemri_cli
