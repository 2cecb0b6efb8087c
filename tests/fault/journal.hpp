#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "schedule.hpp"

// What a fault run did and what it found, written by the executor and the clients alike.
namespace fault {

// "1.25 s"
std::string seconds_text(std::chrono::steady_clock::duration d);

class Journal {
 public:
  // `replay`: how to run the same schedule again.
  Journal(std::uint64_t seed, std::string replay);

  // What every violation's report ends with: the daemon's last log lines. Called from the
  // thread that found the violation.
  void set_context(std::function<std::string()> context);

  // Seconds since the run started.
  double now() const;
  void step_begins(std::size_t index, const Step& step);
  // A remark on the step under way.
  void note(std::string text);
  // A broken invariant: which one, and what was seen (with the logs that show it).
  void violation(std::string_view invariant, std::string detail);
  bool failed() const;
  // Counts an outcome ("signature verified (ssh-ed25519)").
  void count(const std::string& what);

  // The seed, how to replay it, every step with its time and remarks, every violation.
  void report(std::ostream& out) const;
  // How many steps ran and how many of them were faults.
  void summary(std::ostream& out) const;

 private:
  struct Entry {
    std::size_t index;
    Step step;
    double at;
    std::vector<std::string> notes;
  };
  struct Violation {
    std::string invariant;
    std::string detail;
    double at;
    std::size_t step;  // the step under way (its index in the schedule)
  };

  const std::uint64_t seed_;
  const std::string replay_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::function<std::string()> context_;
  mutable std::mutex mutex_;
  std::vector<Entry> steps_;
  std::vector<Violation> violations_;
  std::map<std::string, long> counts_;
};

}  // namespace fault
