// The fault run: random faults against the real vemrid, its invariants checked all the while.
// Usage: vemri_fault_run [--seed N] [--seconds S] [--one-daemon] [--print]
// VEMRI_FAULT_SEED and VEMRI_FAULT_SECONDS stand in for the options; without a seed the run
// takes a fresh one and prints it first. --one-daemon leaves vemrid's own stops and starts out
// of the schedule, so that one daemon's resources are compared over the whole run. --print
// lists the schedule and runs nothing.
// VEMRI_FAULT_LOGS=DIR: a failing run copies every vemrid's output there.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "journal.hpp"
#include "runner.hpp"
#include "schedule.hpp"

namespace {

constexpr int kDefaultSeconds = 140;

struct Options {
  std::uint64_t seed = 0;
  int seconds = kDefaultSeconds;
  bool one_daemon = false;
  bool print = false;
};

Options parse(int argc, char** argv) {
  Options options;
  bool seeded = false;
  if (const char* seed = std::getenv("VEMRI_FAULT_SEED"); seed && *seed) {
    options.seed = std::stoull(seed);
    seeded = true;
  }
  if (const char* seconds = std::getenv("VEMRI_FAULT_SECONDS"); seconds && *seconds) {
    options.seconds = std::stoi(seconds);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      options.seed = std::stoull(argv[++i]);
      seeded = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::stoi(argv[++i]);
    } else if (arg == "--one-daemon") {
      options.one_daemon = true;
    } else if (arg == "--print") {
      options.print = true;
    } else {
      throw std::invalid_argument("unknown argument " + std::string(arg));
    }
  }
  if (!seeded) {
    std::random_device fresh;
    options.seed = (std::uint64_t{fresh()} << 32) | fresh();
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Run by hand, it finds the trees it was built from, as CTest would tell it.
  ::setenv("VEMRI_SOURCE_DIR", VEMRI_FAULT_SOURCE_DIR, 0);
  ::setenv("VEMRI_BINARY_DIR", VEMRI_FAULT_BINARY_DIR, 0);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vemri_fault_run: " << e.what()
              << "\nusage: vemri_fault_run [--seed N] [--seconds S] [--one-daemon] [--print]\n";
    return 2;
  }
  const auto steps = options.one_daemon
                         ? fault::schedule(options.seed, options.seconds, fault::without_restarts)
                         : fault::schedule(options.seed, options.seconds);
  std::cout << "fault run: seed " << options.seed << ", " << options.seconds << " s, "
            << steps.size() << " steps" << std::endl;
  if (options.print) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::cout << "  #" << i << " after " << steps[i].gap_ms
                << " ms: " << fault::describe(steps[i]) << "\n";
    }
    return 0;
  }
  fault::Journal journal(options.seed, "vemri_fault_run --seed " + std::to_string(options.seed) +
                                           " --seconds " + std::to_string(options.seconds) +
                                           (options.one_daemon ? " --one-daemon" : ""));
  try {
    fault::run(steps, journal);
  } catch (const std::exception& e) {
    journal.report(std::cout);
    std::cout << "fault run: the set-up failed: " << e.what() << std::endl;
    return 2;
  }
  if (journal.failed()) {
    journal.report(std::cout);
    return 1;
  }
  journal.summary(std::cout);
  return 0;
}
