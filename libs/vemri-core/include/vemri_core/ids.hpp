#pragma once

#include <cstdint>
#include <string>

#include "vemri_core/error.hpp"

namespace vemri_core {

// The number of one phone request; displays as "req:" and the decimal number.
struct RequestId {
  std::uint64_t value = 0;
  std::string display() const { return "req:" + std::to_string(value); }
  friend bool operator==(RequestId, RequestId) = default;
};

// Hands out request ids in increasing order; the largest 64-bit value is never handed out.
class RequestIdAllocator {
 public:
  explicit RequestIdAllocator(std::uint64_t next = 1) : next_(next) {}
  Result<std::uint64_t> allocate();
  std::uint64_t next() const { return next_; }

 private:
  std::uint64_t next_;
};

// The daemon's name of one phone key; displays as its text.
struct KeyId {
  std::string text;
  const std::string& display() const { return text; }
  friend bool operator==(const KeyId&, const KeyId&) = default;
};

}  // namespace vemri_core
