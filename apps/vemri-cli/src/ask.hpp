#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vemri_cli/io.hpp"

namespace vemri_cli {

// One exchange that expects an answer of kind Answer: the daemon's error record and an answer
// of another kind both become failures.
template <typename Answer>
std::expected<Answer, std::string> ask(Io& io, vemri_ipc::ControlRequest request) {
  auto response = io.exchange(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto* error = std::get_if<vemri_ipc::ControlResponse::Error>(&response->value)) {
    return std::unexpected(std::move(error->message));
  }
  if (auto* answer = std::get_if<Answer>(&response->value)) return std::move(*answer);
  return std::unexpected("unexpected answer from the daemon");
}

// A failure text with a hint for the user after an empty line.
inline std::string with_hint(std::string text, std::string_view hint) {
  text += "\n\n";
  text += hint;
  return text;
}

}  // namespace vemri_cli
