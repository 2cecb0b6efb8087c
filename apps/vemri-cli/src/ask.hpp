#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "text/text.hpp"
#include "vemri_cli/io.hpp"

namespace vemri_cli {

// One exchange that expects an answer of kind Answer: the daemon's error record and an answer
// of another kind both become failures.
template <typename Answer>
std::expected<Answer, std::string> ask(Io& io, vemri_ipc::ControlRequest request) {
  auto response = io.exchange(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  // The daemon's messages relay the phone's own texts (a refusal's reason) and the names typed
  // into the request: none of it may steer the terminal or forge a line.
  if (auto* error = std::get_if<vemri_ipc::ControlResponse::Error>(&response->value)) {
    return std::unexpected(text::printable(error->message));
  }
  if (auto* answer = std::get_if<Answer>(&response->value)) return std::move(*answer);
  return std::unexpected("unexpected answer from the daemon");
}

// Outside text (an argument, a name from the phone) in single quotes, as a terminal may show it.
inline std::string quoted(std::string_view outside) { return "'" + text::printable(outside) + "'"; }

// A failure text with a hint for the user after an empty line.
inline std::string with_hint(std::string text, std::string_view hint) {
  text += "\n\n";
  text += hint;
  return text;
}

}  // namespace vemri_cli
