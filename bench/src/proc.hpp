#pragma once

#include <sys/types.h>

#include <cstdint>

// What the kernel accounts to one process, read from /proc.
namespace bench::proc {

// Counters of the process, taken before and after a batch of operations.
struct Counters {
  double stat_cpu_ms = 0;   // utime + stime of the process, in clock ticks
  double sched_cpu_ms = 0;  // time on a processor of all its threads, those that ended too (ns)
  // Voluntary and involuntary context switches over the threads it has now: those of a thread
  // that ended are no longer counted (the daemon renews its worker threads after a burst).
  std::uint64_t switches = 0;
};

Counters counters(pid_t pid);
Counters operator-(const Counters& after, const Counters& before);

struct Footprint {
  double rss_mb = 0;        // counts library pages that every other process mapping them shares
  double anonymous_mb = 0;  // of the RSS: the process's own heap and stacks, not file pages
  double uss_mb = 0;        // pages no other process maps: what the system gets back at its end
  double pss_mb = 0;        // the RSS with each shared page split among the processes mapping it
  unsigned threads = 0;
  unsigned descriptors = 0;
};

Footprint footprint(pid_t pid);

}  // namespace bench::proc
