#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace bench {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace bench
