/*
 * Reads a process's state from /proc: descriptor, thread and RSS counts for the resource checks, a
 * tally of where threads wait and what descriptors point to, and the pairing files' contents for
 * comparison. resources_of() gives nothing when a needed status field is missing or the fd
 * directory cannot be listed in full.
 */
#include "resources.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "harness.hpp"

namespace fault {
namespace {

// A field of /proc/PID/status ("Threads:", "VmRSS:"), its first number.
std::optional<long> status_field(const std::string& status, const std::string& name) {
  // Searching with a leading newline matches the name only at a line start; status's first line
  // cannot be found this way.
  const auto at = status.find("\n" + name);
  if (at == std::string::npos) return std::nullopt;
  // Skips the newline and name, and >> skips the whitespace before the number, so "VmRSS:\t  1234
  // kB" gives 1234.
  std::istringstream value(status.substr(at + 1 + name.size()));
  long n = 0;
  if (!(value >> n)) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Resources> resources_of(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const auto status = e2e::read_text(proc / "status");
  const auto threads = status_field(status, "Threads:");
  const auto rss = status_field(status, "VmRSS:");
  if (!threads || !rss) return std::nullopt;
  Resources r{.descriptors = 0, .threads = static_cast<int>(*threads), .rss_kib = *rss};
  std::error_code error;
  for (std::filesystem::directory_iterator fd(proc / "fd", error), end; !error && fd != end;
       fd.increment(error)) {
    ++r.descriptors;
  }
  // An error part way through the listing discards the partial count instead of returning a low
  // one.
  if (error) return std::nullopt;
  return r;
}

std::string describe(const Resources& r) {
  return std::to_string(r.descriptors) + " descriptors of its own, " + std::to_string(r.threads) +
         " threads, " + std::to_string(r.rss_kib) + " KiB RSS";
}

std::string inside(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::map<std::string, int> waits, opened;
  std::error_code error;
  for (std::filesystem::directory_iterator task(proc / "task", error), end; !error && task != end;
       task.increment(error)) {
    const auto stat = e2e::read_text(task->path() / "stat");
    // The state letter follows ") " after the command name; the last ')' is used because the name
    // itself may contain ')'.
    const auto state =
        stat.rfind(')') + 2 < stat.size() ? stat.substr(stat.rfind(')') + 2, 1) : "?";
    // Tallies threads by state and wait channel, giving keys such as "S in do_epoll_wait".
    ++waits[state + " in " + e2e::read_text(task->path() / "wchan")];
  }
  for (std::filesystem::directory_iterator fd(proc / "fd", error), end; !error && fd != end;
       fd.increment(error)) {
    std::error_code unreadable;
    // A link that cannot be read gives an empty target, tallied under an empty kind.
    const auto target = std::filesystem::read_symlink(fd->path(), unreadable).string();
    // One entry per kind: socket:[123] and socket:[456] are both sockets.
    ++opened[target.substr(0, target.find(':'))];
  }
  std::string text = "threads:";
  for (const auto& [wait, n] : waits) text += " " + std::to_string(n) + " x " + wait + ";";
  text += "\ndescriptors:";
  for (const auto& [kind, n] : opened) text += " " + std::to_string(n) + " x " + kind + ";";
  return text;
}

StateFiles pairing_state(const std::filesystem::path& state_dir) {
  StateFiles files;
  for (const char* name : {"pairing.bin", "metadata.hwm", "workstation.key"}) {
    // Each file's full text is kept; the runner compares the whole map against the one taken at
    // start.
    files[name] = e2e::read_text(state_dir / name);
  }
  return files;
}

}  // namespace fault
