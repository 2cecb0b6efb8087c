/*
 * Records a fault run behind one mutex: each step with its schedule index, start time and notes,
 * each violation with the step under way, and a tally of outcomes, which summary() and report()
 * print. Times are seconds since the Journal was built, since start_ is set at construction. Notes
 * arrive only after step_begins(); a note before any step is dropped, and a violation before any
 * step is filed under step 0.
 */
#include "journal.hpp"

#include <cstdio>

namespace fault {
namespace {

// A column of times: "   12.50s".
std::string column(double seconds) {
  char text[32];
  // Width 8 with two decimals keeps report columns aligned, as 12.5 gives "   12.50s".
  std::snprintf(text, sizeof text, "%8.2fs", seconds);
  return text;
}

}  // namespace

std::string seconds_text(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

Journal::Journal(std::uint64_t seed, std::string replay)
    : seed_(seed), replay_(std::move(replay)) {}

double Journal::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Journal::step_begins(std::size_t index, const Step& step) {
  const std::lock_guard lock(mutex_);
  steps_.push_back({index, step, now(), {}});
}

void Journal::note(std::string text) {
  const std::lock_guard lock(mutex_);
  // Notes attach to the most recent step; with no step begun they are silently discarded.
  if (!steps_.empty()) steps_.back().notes.push_back(std::move(text));
}

void Journal::set_context(std::function<std::string()> context) {
  const std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

void Journal::violation(std::string_view invariant, std::string detail) {
  const std::lock_guard lock(mutex_);
  // The context runs with mutex_ held, so it must not call any Journal method that locks, or the
  // thread deadlocks.
  if (context_) detail += "\n" + context_();
  // Before the first step this is 0, the same number as the schedule's first step.
  const std::size_t step = steps_.empty() ? 0 : steps_.back().index;
  violations_.push_back({std::string(invariant), std::move(detail), now(), step});
  // At once as well, so that a run that is killed later still says what it found.
  std::fprintf(stderr, "fault run: VIOLATION at %.2fs, step %zu: %s\n", violations_.back().at, step,
               violations_.back().invariant.c_str());
}

bool Journal::failed() const {
  const std::lock_guard lock(mutex_);
  return !violations_.empty();
}

void Journal::count(const std::string& what) {
  const std::lock_guard lock(mutex_);
  ++counts_[what];
}

void Journal::summary(std::ostream& out) const {
  const std::lock_guard lock(mutex_);
  std::size_t faults = 0;
  for (const auto& entry : steps_) faults += is_fault(entry.step) ? 1 : 0;
  out << "fault run: seed " << seed_ << ": " << steps_.size() << " steps, " << faults << " faults, "
      << violations_.size() << " violations in " << column(now()) << "\n";
  for (const auto& [what, n] : counts_) out << "  " << n << " x " << what << "\n";
}

void Journal::report(std::ostream& out) const {
  // summary() takes and releases the lock before report() takes it again, so the header's counts
  // may trail steps or violations added in between.
  summary(out);
  const std::lock_guard lock(mutex_);
  out << "steps (schedule index, time, step):\n";
  for (const auto& entry : steps_) {
    out << "  #" << entry.index << " " << column(entry.at) << "  " << describe(entry.step) << "\n";
    for (const auto& note : entry.notes) out << "        " << note << "\n";
  }
  for (const auto& v : violations_) {
    out << "\nVIOLATION at " << column(v.at) << ", step #" << v.step << ": " << v.invariant << "\n"
        << v.detail << "\n";
  }
  out << "\nreplay: " << replay_ << "\n";
}

}  // namespace fault
