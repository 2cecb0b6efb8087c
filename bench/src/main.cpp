// Compares vemrid, paired with the phone simulator, with OpenSSH's ssh-agent holding local
// keys of the same kinds: the daemon's own CPU, context switches and wall time per operation,
// concurrent listings, memory, threads, descriptors and start-up; or (--bad-answers) what an
// answer that opens nowhere costs vemrid. Only the agent process is measured (never the
// simulator or the clients). Usage: bench/run [options], see options.hpp.
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents.hpp"
#include "bad_answer.hpp"
#include "clients.hpp"
#include "options.hpp"
#include "proc.hpp"
#include "report.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pause after starting the agents and after the loads, before each footprint is read.
constexpr auto kSettle = std::chrono::seconds(1);

// The figures of one operation over a batch, per operation.
struct PerOperation {
  // Each Series keeps vemrid's and ssh-agent's samples apart, and each call of measure adds one
  // sample to one agent's column.
  Series sched_cpu, stat_cpu, wall, switches;

  explicit PerOperation(const std::string& what)
      : sched_cpu{"daemon CPU per " + what + ", ms (schedstat)", {}, {}},
        stat_cpu{"daemon CPU per " + what + ", ms (utime+stime)", {}, {}},
        wall{"wall time per " + what + ", ms", {}, {}},
        switches{"context switches per " + what, {}, {}} {}

  // Reads the daemon's counters around `times` calls of op and records the averages. For example,
  // 30 listings using 60 ms of schedstat CPU record 2 ms. `first` selects vemrid's column.
  void measure(const Agent& agent, bool first, int times, const std::function<void()>& op) {
    const auto before = proc::counters(agent.pid);
    const auto start = Clock::now();
    for (int i = 0; i < times; ++i) op();
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto used = proc::counters(agent.pid) - before;
    add(sched_cpu, first, used.sched_cpu_ms / times);
    add(stat_cpu, first, used.stat_cpu_ms / times);
    add(wall, first, wall_ms / times);
    add(switches, first, static_cast<double>(used.switches) / times);
  }

  // Static, so the burst series, which are not members of a PerOperation, use the same column
  // choice.
  static void add(Series& s, bool first, double value) {
    (first ? s.vemrid : s.ssh_agent).push_back(value);
  }
};

void progress(const std::string& text) {
  // Progress goes to stderr and is flushed, so stdout carries only the final table.
  std::fprintf(stderr, "bench: %s\n", text.c_str());
  std::fflush(stderr);
}

std::vector<Series> run(const Options& options) {
  std::vector<Series> out;

  progress("start-up");
  Series startup{"start-up to listening, ms", {}, {}};
  {
    const e2e::Workstation unpaired;
    const test_support::TempDir dir("vemri-bench-start");
    vemrid_start_ms(unpaired);  // the first start makes the workstation's key: not counted
    // This warm-up start is also left out, so both agents get exactly `startups` counted samples.
    ssh_agent_start_ms(dir.path());
    // Starts alternate between the agents, so each pair of samples sees the same state of the
    // machine.
    for (int i = 0; i < options.startups; ++i) {
      startup.vemrid.push_back(vemrid_start_ms(unpaired));
      startup.ssh_agent.push_back(ssh_agent_start_ms(dir.path()));
    }
  }

  progress("starting the phone simulator, vemrid and ssh-agent");
  Vemrid vemrid;
  SshAgent ssh_agent;
  // Index 0 is vemrid and index 1 is ssh-agent; every `a == 0` below depends on this order to pick
  // the column.
  const std::array<Agent, 2> agents = {vemrid.agent(), ssh_agent.agent()};
  const test_support::TempDir scratch_dirs[2] = {test_support::TempDir("vemri-bench-a"),
                                                 test_support::TempDir("vemri-bench-b")};
  std::this_thread::sleep_for(kSettle);
  std::array<proc::Footprint, 2> idle;
  // The idle footprint is taken after the settle pause and before any client has connected.
  for (int a = 0; a < 2; ++a) idle[a] = proc::footprint(agents[a].pid);

  // One unmeasured listing and signature per agent warms them up. Each throws if an agent fails,
  // which stops the run before anything is measured.
  for (int a = 0; a < 2; ++a) {
    list(agents[a], scratch_dirs[a].path());
    sign(agents[a], scratch_dirs[a].path());
  }
  PerOperation listing("listing"), signature("ed25519 signature");
  // Within a round both agents do the same operation one after the other. The i-th samples of the
  // two therefore come from the same round, which is what the table's ratio pairs.
  for (int r = 0; r < options.rounds; ++r) {
    progress("round " + std::to_string(r + 1) + " of " + std::to_string(options.rounds));
    for (int a = 0; a < 2; ++a) {
      const auto& scratch = scratch_dirs[a].path();
      listing.measure(agents[a], a == 0, options.ops, [&] { list(agents[a], scratch); });
    }
    for (int a = 0; a < 2; ++a) {
      const auto& scratch = scratch_dirs[a].path();
      signature.measure(agents[a], a == 0, options.ops, [&] { sign(agents[a], scratch); });
    }
  }

  const std::string burst = std::to_string(options.concurrent) + " concurrent listings";
  Series burst_wall{burst + ": wall time, ms", {}, {}};
  Series burst_served{burst + ": served", {}, {}};
  Series burst_cpu{burst + ": daemon CPU per listing, ms (schedstat)", {}, {}};
  for (int l = 0; l < options.loads; ++l) {
    progress("load " + std::to_string(l + 1) + " of " + std::to_string(options.loads));
    for (int a = 0; a < 2; ++a) {
      const auto before = proc::counters(agents[a].pid);
      const auto result =
          concurrent_listings(agents[a], options.concurrent, scratch_dirs[a].path());
      const auto used = proc::counters(agents[a].pid) - before;
      PerOperation::add(burst_wall, a == 0, result.wall_ms);
      PerOperation::add(burst_served, a == 0, result.served);
      // The burst's CPU is divided by all `concurrent` listings, whether or not each was served.
      PerOperation::add(burst_cpu, a == 0, used.sched_cpu_ms / options.concurrent);
    }
  }
  std::this_thread::sleep_for(kSettle);
  std::array<proc::Footprint, 2> loaded;
  for (int a = 0; a < 2; ++a) loaded[a] = proc::footprint(agents[a].pid);

  // The series are moved out here; `listing`, `signature` and the burst series are not read after
  // this point.
  for (auto* s : {&listing.sched_cpu, &listing.stat_cpu, &listing.wall, &listing.switches,
                  &signature.sched_cpu, &signature.stat_cpu, &signature.wall, &signature.switches,
                  &burst_wall, &burst_served, &burst_cpu})
    out.push_back(std::move(*s));
  const std::string after = " after " + std::to_string(options.loads) + " loads";
  // `field` is a pointer to a Footprint member and `when` is either `idle` or `loaded`; each call
  // adds one sample per agent.
  const auto both = [&](const std::string& measure, auto field, const auto& when) {
    out.push_back({measure, {double(when[0].*field)}, {double(when[1].*field)}});
  };
  const auto idle_and_after = [&](const std::string& what, const std::string& unit, auto field) {
    both(what + " idle" + unit, field, idle);
    both(what + after + unit, field, loaded);
  };
  // Each call adds two rows; with the default 20 loads these are "RSS idle, MB" and "RSS after 20
  // loads, MB".
  idle_and_after("RSS", ", MB", &proc::Footprint::rss_mb);
  idle_and_after("RSS", ": anonymous, MB", &proc::Footprint::anonymous_mb);
  idle_and_after("USS", ", MB", &proc::Footprint::uss_mb);
  // Whether each agent gave back what the loads took: its own figure after them over idle.
  out.push_back({"USS" + after + " / USS idle",
                 {loaded[0].uss_mb / idle[0].uss_mb},
                 {loaded[1].uss_mb / idle[1].uss_mb}});
  idle_and_after("PSS", ", MB", &proc::Footprint::pss_mb);
  idle_and_after("threads", "", &proc::Footprint::threads);
  idle_and_after("descriptors", "", &proc::Footprint::descriptors);
  out.push_back(std::move(startup));
  return out;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // argv[0], the program name, is skipped.
  const auto options = bench::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  // parse_options has already printed the usage line.
  if (!options) return 2;
  try {
    // --bad-answers replaces the comparison entirely, so `run` and its agents are never started.
    if (options->bad_answers > 0) {
      std::printf("%d rounds; %u processors\n\n%s", options->bad_answers,
                  std::thread::hardware_concurrency(),
                  bench::bad_answer_report(options->bad_answers).c_str());
      return 0;
    }
    // Any exception from a failing client or an unreadable /proc file ends in the catch below with
    // status 1.
    const auto series = bench::run(*options);
    std::printf(
        "%d rounds of %d operations, %d loads of %d concurrent listings, %d start-ups; "
        "%u processors\n\n%s",
        options->rounds, options->ops, options->loads, options->concurrent, options->startups,
        std::thread::hardware_concurrency(), bench::table(series).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
