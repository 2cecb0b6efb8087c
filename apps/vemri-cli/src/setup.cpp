/*
 * Explains SSH setup instead of performing it: run returns instructions for no arguments or a lone
 * --undo and a usage error for anything else, always as failure text. environment_lines compares
 * this process's SSH_AUTH_SOCK with the daemon's agent endpoint.
 */
#include "vemri_cli/setup.hpp"

#include <cstdlib>

#include "text/text.hpp"

namespace vemri_cli::setup {

std::string run(std::span<const std::string> args) {
  if (args.empty() || (args.size() == 1 && args[0] == "--undo")) {
    return "setup is a Windows command; on Linux put\n"
           "    export SSH_AUTH_SOCK=\"$XDG_RUNTIME_DIR/vemri/agent.sock\"\n"
           "in your shell profile and start vemrid from your session";
  }
  return "unknown flag '" + text::printable(args[0]) + "'; usage: vemri-cli setup [--undo]";
}

std::vector<std::string> environment_lines(std::string_view agent_endpoint) {
  const std::string label = "this shell      ";
  const char* value = std::getenv("SSH_AUTH_SOCK");
  // Unset, non-UTF-8 and blank values all count as no agent; other values are trimmed before the
  // comparison.
  const std::string_view sock =
      value != nullptr && text::is_utf8(value) ? text::trim(value) : std::string_view{};
  if (sock.empty()) return {label + "no agent (SSH_AUTH_SOCK is not set)"};
  if (sock == agent_endpoint) return {label + "Vemri"};
  return {label + "not Vemri: SSH_AUTH_SOCK=" + std::string(sock)};
}

}  // namespace vemri_cli::setup
