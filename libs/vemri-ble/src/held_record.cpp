// What a run's searches learned that the run after it needs: the connections it holds and the
// peripheral that proved to be the paired phone, kept on disk.

#include <set>
#include <string>
#include <string_view>

#include "vemri_agent/private_file.hpp"
#include "vemri_ble/search_memory.hpp"

namespace vemri_ble::search_memory {

namespace {

// Far more than one run ever holds; a longer file is not ours to trust.
constexpr std::size_t kLines = 16;
constexpr std::size_t kLineLength = 256;

std::set<std::string> read_record(const std::filesystem::path& file) {
  std::set<std::string> held;
  const auto bytes = vemri_agent::private_file::read(file);
  if (!bytes) return held;
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty() && held.size() < kLines) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.size() <= kLineLength && line.front() == '/') held.emplace(line);
  }
  return held;
}

void write_record(const std::filesystem::path& file, const std::set<std::string>& ids) {
  std::error_code ignored;
  if (ids.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  // Its own temporary name: the two records of a directory ("link.held", "link.phone") would
  // share "link.tmp".
  auto temporary = file;
  temporary += ".tmp";
  // A record that cannot be written only costs the next run some time.
  (void)vemri_agent::private_file::replace(file, temporary, bytes,
                                           vemri_agent::private_file::Leftover::refuse_links);
}

}  // namespace

Kept kept_in(const std::filesystem::path& dir) {
  const auto held = dir / kHeldFile;
  const auto phone = dir / kPhoneFile;
  Kept kept{.paired_phone = std::nullopt,
            .held = read_record(held),
            .on_held_change = [held](const std::set<std::string>& ids) { write_record(held, ids); },
            .on_linked = [phone](const std::string& id) { write_record(phone, {id}); }};
  if (const auto last = read_record(phone); !last.empty()) kept.paired_phone = *last.begin();
  return kept;
}

}  // namespace vemri_ble::search_memory
