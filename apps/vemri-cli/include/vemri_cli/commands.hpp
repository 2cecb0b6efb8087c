#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vemri_cli/io.hpp"

// The commands that need more than printing one answer.
namespace vemri_cli {

// The fingerprint and name of the first key whose name or comment is `name`.
Output fingerprint(Io& io, std::string_view name);

Output devices(Io& io);

// The arguments after "authorize": exactly "--minutes N".
Output authorize(Io& io, std::span<const std::string> args);

// The arguments after "generate": "--type", "--bits" and "--name" pairs.
Output generate(Io& io, std::span<const std::string> args);

}  // namespace vemri_cli
