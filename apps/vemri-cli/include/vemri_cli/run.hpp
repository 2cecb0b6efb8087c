#pragma once

#include <expected>
#include <span>
#include <string>

#include "vemri_cli/io.hpp"

namespace vemri_cli {

// Runs the command named by the arguments (without the invocation name) and writes its output
// to io.out when it succeeds.
std::expected<void, std::string> run(std::span<const std::string> args, Io& io);

// run, then the exit status: 0 on success; 1 after writing "vemri-cli: " and the failure text.
int main(std::span<const std::string> args, Io& io);

}  // namespace vemri_cli
