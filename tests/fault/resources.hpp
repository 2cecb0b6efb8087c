#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// What a process holds, and the state files nothing in a fault run may change.
namespace fault {

struct Resources {
  int descriptors = 0;
  int threads = 0;
  long rss_kib = 0;
};

// From /proc; none when the process is gone.
std::optional<Resources> resources_of(pid_t pid);
std::string describe(const Resources& r);
// Where each thread waits and what each descriptor is open on, to see what holds a daemon
// that will not stop.
std::string inside(pid_t pid);

// The contents of the files of the state directory that only a pairing writes.
using StateFiles = std::map<std::string, std::string>;
StateFiles pairing_state(const std::filesystem::path& state_dir);

}  // namespace fault
