#include "dbus/bus_address.hpp"

#include <dbus/dbus.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace dbus {

std::string system_bus_address() {
  // Read at every use, not once per process as libdbus does: a process (a test) may move to
  // another bus.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address && *address ? address : std::string(kDefaultSystemBusAddress);
}

namespace {

// The parts of text between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

// An address is entries separated by ';', each "method:key=value,key=value"; values are escaped,
// so neither separator stands in one.
std::string without_guid(std::string_view address) {
  std::string out;
  bool first_entry = true;
  for (const auto entry : split(address, ';')) {
    if (!first_entry) out += ';';
    first_entry = false;
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) {
      out += entry;
      continue;
    }
    out += entry.substr(0, colon + 1);
    bool first = true;
    for (const auto pair : split(entry.substr(colon + 1), ',')) {
      if (pair.starts_with("guid=")) continue;
      if (!first) out += ',';
      out += pair;
      first = false;
    }
  }
  return out;
}

std::optional<std::filesystem::path> socket_file(std::string_view address) {
  DBusAddressEntry** entries = nullptr;
  int count = 0;
  if (!dbus_parse_address(std::string(address).c_str(), &entries, &count, nullptr))
    return std::nullopt;
  const std::unique_ptr<DBusAddressEntry*, decltype(&dbus_address_entries_free)> owned(
      entries, &dbus_address_entries_free);
  if (count < 1 || std::string_view(dbus_address_entry_get_method(entries[0])) != "unix")
    return std::nullopt;
  const char* path = dbus_address_entry_get_value(entries[0], "path");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace dbus
