#include "proc.hpp"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

// The numeric value of a "Name:   value" line (status, smaps_rollup; never the first line).
std::optional<std::uint64_t> field(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + name.size() + 2));
}

std::uint64_t required_field(const std::string& text, const std::string& name) {
  const auto value = field(text, name);
  if (!value) throw std::runtime_error("no " + name + " in a /proc file");
  return *value;
}

double kb_to_mb(std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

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

// The scheduler's time on a processor, as each thread's schedstat counts it, summed by the
// kernel over the whole process, threads that have ended included.
double sched_cpu_ms(pid_t pid) {
  ::clockid_t clock{};
  ::timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
    throw std::runtime_error("cannot read the processor time of " + std::to_string(pid));
  return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

}  // namespace

Counters counters(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  Counters c;
  c.stat_cpu_ms = stat_cpu_ms(dir / "stat");
  c.sched_cpu_ms = sched_cpu_ms(pid);
  for (const auto& thread : fs::directory_iterator(dir / "task")) {
    try {
      const auto status = read_text(thread.path() / "status");
      c.switches += required_field(status, "voluntary_ctxt_switches") +
                    required_field(status, "nonvoluntary_ctxt_switches");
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
  f.rss_mb = kb_to_mb(required_field(status, "VmRSS"));
  f.anonymous_mb = kb_to_mb(required_field(status, "RssAnon"));
  // Huge pages and swap are reported only by kernels (and machines) that have them. The
  // rollup has no private swap of its own: SwapPss counts a swapped page that only this process
  // refers to whole, as a private page, and shared ones in part.
  const auto rollup = read_text(dir / "smaps_rollup");
  std::uint64_t uss_kb =
      required_field(rollup, "Private_Clean") + required_field(rollup, "Private_Dirty");
  for (const char* extra : {"Private_Hugetlb", "SwapPss"})
    uss_kb += field(rollup, extra).value_or(0);
  f.uss_mb = kb_to_mb(uss_kb);
  f.pss_mb = kb_to_mb(required_field(rollup, "Pss"));
  f.threads = static_cast<unsigned>(required_field(status, "Threads"));
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator(dir / "fd")) ++f.descriptors;
  return f;
}

}  // namespace bench::proc
