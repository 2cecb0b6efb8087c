// The connections a run holds, kept on disk for the run after it.

#include <fstream>
#include <set>
#include <string>

#include "vemri_agent/private_file.hpp"
#include "vemri_ble/search_memory.hpp"

namespace vemri_ble::search_memory {

namespace {

// Far more than one run ever holds; a longer file is not ours to trust.
constexpr std::size_t kLines = 16;
constexpr std::size_t kLineLength = 256;

std::set<std::string> read_record(const std::filesystem::path& file) {
  std::set<std::string> held;
  std::ifstream in(file);
  for (std::string line; held.size() < kLines && std::getline(in, line);) {
    if (!line.empty() && line.size() <= kLineLength && line.front() == '/') held.insert(line);
  }
  return held;
}

void write_record(const std::filesystem::path& file, const std::set<std::string>& held) {
  std::error_code ignored;
  if (held.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  std::string text;
  for (const auto& id : held) text += id + "\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  auto temporary = file;
  temporary.replace_extension("tmp");
  // A record that cannot be written only costs the next run a stale link it must wait out.
  (void)vemri_agent::private_file::replace(file, temporary, bytes,
                                           vemri_agent::private_file::Leftover::refuse_links);
}

}  // namespace

std::shared_ptr<SearchMemory> kept_in(std::filesystem::path file) {
  auto memory = std::make_shared<SearchMemory>();
  for (const auto& id : read_record(file)) memory->holding(id);
  memory->on_held_change(
      [file = std::move(file)](const std::set<std::string>& held) { write_record(file, held); });
  return memory;
}

}  // namespace vemri_ble::search_memory
