#include "proc.hpp"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "files.hpp"

namespace bench::proc {

namespace {

namespace fs = std::filesystem;

// /proc files of a thread that has just ended read as empty.
std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  if (text.empty()) throw std::runtime_error("cannot read " + path.string());
  return text;
}

// The numeric value of a "Name:   value" line of a status file.
std::uint64_t status_field(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in a status file");
  return std::stoull(status.substr(at + name.size() + 2));
}

// utime and stime are fields 14 and 15; the command name before them may hold blanks, so
// counting starts after its closing parenthesis (field 2).
double stat_cpu_ms(const fs::path& stat_file) {
  const auto text = read_text(stat_file);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

Counters counters(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  Counters c;
  c.stat_cpu_ms = stat_cpu_ms(dir / "stat");
  for (const auto& thread : fs::directory_iterator(dir / "task")) {
    try {
      std::istringstream schedstat(read_text(thread.path() / "schedstat"));
      unsigned long long on_cpu_ns = 0;
      schedstat >> on_cpu_ns;
      const auto status = read_text(thread.path() / "status");
      c.sched_cpu_ms += static_cast<double>(on_cpu_ns) / 1e6;
      c.switches += status_field(status, "voluntary_ctxt_switches") +
                    status_field(status, "nonvoluntary_ctxt_switches");
    } catch (const std::runtime_error&) {
      // A thread that ended while it was being read.
    }
  }
  return c;
}

Counters operator-(const Counters& after, const Counters& before) {
  return {after.stat_cpu_ms - before.stat_cpu_ms, after.sched_cpu_ms - before.sched_cpu_ms,
          after.switches - before.switches};
}

Footprint footprint(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  const auto status = read_text(dir / "status");
  Footprint f;
  f.rss_mb = static_cast<double>(status_field(status, "VmRSS")) / 1024.0;
  f.anonymous_mb = static_cast<double>(status_field(status, "RssAnon")) / 1024.0;
  f.threads = static_cast<unsigned>(status_field(status, "Threads"));
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator(dir / "fd")) ++f.descriptors;
  return f;
}

}  // namespace bench::proc
