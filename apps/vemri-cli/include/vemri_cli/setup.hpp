#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pointing SSH at the agent. On this platform the client only explains how.
namespace vemri_cli::setup {

// The arguments after "setup"; always a failure text here.
std::string run(std::span<const std::string> args);

// The "this shell" line of the status: whether SSH_AUTH_SOCK names the daemon's agent endpoint.
std::vector<std::string> environment_lines(std::string_view agent_endpoint);

}  // namespace vemri_cli::setup
