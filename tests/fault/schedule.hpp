#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The fault run's schedule: a sequence of steps that depends on the seed alone. Each step names
// what to do and how long to wait before it; the executor never changes the order, whatever
// the timing of the run, so a seed replays the same sequence.
namespace fault {

enum class Action {
  burst,          // `count` agent clients at once, each listing and signing
  cli,            // vemri-cli `status`, `keys` or `authorize` (`variant` 0, 1, 2)
  walk_away,      // the phone leaves (`variant`: the simulator's walk-away mode)
  come_back,      // the phone is back in range
  drop_write,     // the simulator closes the write socket of the link
  phone_silent,   // the phone stops answering requests
  phone_slow,     // the phone answers `count` seconds late
  phone_answers,  // the phone answers again
  freeze_bluez,   // SIGSTOP the simulated bluetoothd
  thaw_bluez,     // SIGCONT
  kill_bluez,     // SIGKILL
  start_bluez,    // a new simulator process with the same phone
  stop_bus,       // the bus goes (and the simulator with it)
  start_bus,      // a new bus at the same address
  stop_daemon,    // a stop signal to vemrid (`variant`: SIGTERM, SIGHUP, SIGINT)
  start_daemon,   // vemrid again
  checkpoint,     // every fault healed; the keys must come back in time
};

struct Step {
  Action action = Action::burst;
  int variant = 0;
  int count = 0;
  // The pause before the step, in milliseconds.
  int gap_ms = 0;
};

// Whether the step is one of the faults (not client load or a checkpoint).
bool is_fault(const Step& step);
// Every action but vemrid's own stops and starts: one daemon lives through the whole run, and
// its descriptors, threads and memory are compared over all of it.
bool without_restarts(Action action);

// The parameters a variant stands for.
int stop_signal(const Step& step);
const char* cli_command(const Step& step);
const char* walk_away_mode(const Step& step);
std::string describe(const Step& step);

// The steps of a run of `seconds` (the sum of the gaps) for this seed, of the actions `offered`
// allows: a prefix of one endless sequence, so a shorter run of the same seed replays the
// beginning of a longer one. It closes with a checkpoint.
std::vector<Step> schedule(std::uint64_t seed, int seconds,
                           const std::function<bool(Action)>& offered = {});

}  // namespace fault
