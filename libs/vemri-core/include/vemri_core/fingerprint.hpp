#pragma once

#include <string>

namespace vemri_core {

// A key fingerprint text such as "SHA256:..."; displays as its text.
struct Fingerprint {
  std::string text;
  const std::string& display() const { return text; }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

}  // namespace vemri_core
