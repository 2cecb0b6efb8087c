#pragma once

#include <expected>
#include <string_view>

namespace vemri_ipc {

// The error of the control protocol: one fixed text, chosen where the error is raised. The
// constructor only takes compile-time constants, so no run-time data ends up in the text.
class ControlError {
 public:
  consteval explicit ControlError(const char* text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(ControlError, ControlError) = default;

 private:
  std::string_view text_;
};

template <typename T>
using ControlResult = std::expected<T, ControlError>;

}  // namespace vemri_ipc
