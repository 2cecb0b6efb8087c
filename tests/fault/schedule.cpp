#include "schedule.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace fault {
namespace {

// Faults healed and recovery checked this often (in schedule time).
constexpr int kCheckpointEveryMs = 20'000;

// The simulator's walk-away modes: the device leaves bluetoothd's objects, stays with the link
// down, or only the phone's app stops serving.
constexpr std::array<const char*, 3> kWalkAwayModes = {"remove", "disconnect", "service"};
constexpr std::array<const char*, 3> kCliCommands = {"status", "keys", "authorize"};
constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGHUP, SIGINT};

// Draws from the seed's stream only: the standard distributions may differ between standard
// libraries, these do not.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  // 0 .. n-1
  int below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }
  int between(int low, int high) { return low + below(high - low + 1); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::mt19937_64 engine_;
};

// What the schedule has made of the world so far, so that each step is one that makes sense
// then: no thaw of a running bluetoothd, no phone control while the simulator is frozen.
struct Model {
  enum class Bluez { running, frozen, dead };
  bool bus = true;
  Bluez bluez = Bluez::running;
  bool phone_here = true;
  bool phone_fault = false;
  bool daemon = true;

  bool phone_reachable() const { return bluez == Bluez::running; }

  void apply(const Step& step) {
    switch (step.action) {
      case Action::walk_away: phone_here = false; break;
      case Action::come_back: phone_here = true; break;
      case Action::phone_silent:
      case Action::phone_slow: phone_fault = true; break;
      case Action::phone_answers: phone_fault = false; break;
      case Action::freeze_bluez: bluez = Bluez::frozen; break;
      case Action::thaw_bluez: bluez = Bluez::running; break;
      case Action::kill_bluez: bluez = Bluez::dead; break;
      case Action::start_bluez:
        // A new simulator: the phone in range, answering.
        bluez = Bluez::running;
        phone_here = true;
        phone_fault = false;
        break;
      case Action::stop_bus:
        bus = false;
        bluez = Bluez::dead;
        break;
      case Action::start_bus: bus = true; break;
      case Action::stop_daemon: daemon = false; break;
      case Action::start_daemon: daemon = true; break;
      case Action::checkpoint: *this = Model{}; break;
      case Action::burst:
      case Action::cli:
      case Action::drop_write: break;
    }
  }
};

struct Candidate {
  Action action;
  int weight;
};

// The steps that make sense in this state, with their weights. A fault that is on is more
// likely to end than a new one to start, so most faults last a few steps.
std::vector<Candidate> all_candidates(const Model& m) {
  std::vector<Candidate> c = {{Action::burst, 4}, {Action::cli, 3}};
  if (m.phone_reachable()) {
    if (m.phone_here) {
      c.push_back({Action::walk_away, 6});
      c.push_back({Action::drop_write, 3});
    } else {
      c.push_back({Action::come_back, 14});
    }
    if (m.phone_fault) {
      c.push_back({Action::phone_answers, 4});
    } else {
      c.push_back({Action::phone_silent, 2});
      c.push_back({Action::phone_slow, 2});
    }
    c.push_back({Action::freeze_bluez, 5});
  }
  if (m.bluez == Model::Bluez::frozen) c.push_back({Action::thaw_bluez, 5});
  if (m.bluez != Model::Bluez::dead) c.push_back({Action::kill_bluez, 2});
  if (m.bluez == Model::Bluez::dead && m.bus) c.push_back({Action::start_bluez, 14});
  c.push_back(m.bus ? Candidate{Action::stop_bus, 5} : Candidate{Action::start_bus, 12});
  c.push_back(m.daemon ? Candidate{Action::stop_daemon, 6} : Candidate{Action::start_daemon, 16});
  return c;
}

std::vector<Candidate> candidates(const Model& m, const std::function<bool(Action)>& offered) {
  auto all = all_candidates(m);
  if (!offered) return all;
  std::vector<Candidate> some;
  for (const auto& c : all) {
    if (offered(c.action)) some.push_back(c);
  }
  return some;
}

Action pick(Draw& draw, const std::vector<Candidate>& choices) {
  int total = 0;
  for (const auto& c : choices) total += c.weight;
  int at = draw.below(total);
  for (const auto& c : choices) {
    if (at < c.weight) return c.action;
    at -= c.weight;
  }
  return choices.back().action;
}

// Mostly short pauses, so that faults meet each other mid-way, some long enough for a
// reconnect to finish or a back-off to grow.
int gap_ms(Draw& draw) {
  const int kind = draw.below(100);
  if (kind < 45) return draw.between(50, 600);
  if (kind < 85) return draw.between(600, 4000);
  return draw.between(4000, 12000);
}

bool relinks(const Step& step) {
  return step.action == Action::come_back || step.action == Action::drop_write ||
         step.action == Action::start_bluez || step.action == Action::start_bus;
}

Step make(Draw& draw, Action action) {
  Step step{.action = action, .variant = 0, .count = 0, .gap_ms = gap_ms(draw)};
  switch (action) {
    case Action::burst: step.count = draw.between(4, 24); break;
    case Action::cli: step.variant = draw.below(kCliCommands.size()); break;
    case Action::walk_away: step.variant = draw.below(kWalkAwayModes.size()); break;
    case Action::phone_slow: step.count = draw.between(1, 12); break;
    case Action::stop_daemon: {
      const int which = draw.below(10);
      step.variant = which < 6 ? 0 : which < 8 ? 1 : 2;
      break;
    }
    default: break;
  }
  return step;
}

}  // namespace

int stop_signal(const Step& step) { return kStopSignals.at(step.variant); }
const char* cli_command(const Step& step) { return kCliCommands.at(step.variant); }
const char* walk_away_mode(const Step& step) { return kWalkAwayModes.at(step.variant); }

bool without_restarts(Action action) {
  return action != Action::stop_daemon && action != Action::start_daemon;
}

bool is_fault(const Step& step) {
  return step.action != Action::burst && step.action != Action::cli &&
         step.action != Action::checkpoint;
}

std::string describe(const Step& step) {
  switch (step.action) {
    case Action::burst: return "burst of " + std::to_string(step.count) + " clients";
    case Action::cli: return std::string("vemri-cli ") + cli_command(step);
    case Action::walk_away: return std::string("phone walks away (") + walk_away_mode(step) + ")";
    case Action::come_back: return "phone comes back";
    case Action::drop_write: return "write socket dropped";
    case Action::phone_silent: return "phone stops answering";
    case Action::phone_slow: return "phone answers " + std::to_string(step.count) + " s late";
    case Action::phone_answers: return "phone answers again";
    case Action::freeze_bluez: return "bluetoothd frozen (SIGSTOP)";
    case Action::thaw_bluez: return "bluetoothd thawed (SIGCONT)";
    case Action::kill_bluez: return "bluetoothd killed (SIGKILL)";
    case Action::start_bluez: return "bluetoothd started";
    case Action::stop_bus: return "bus stopped";
    case Action::start_bus: return "bus started at the same address";
    case Action::stop_daemon:
      return std::string("vemrid sent SIG") + sigabbrev_np(stop_signal(step));
    case Action::start_daemon: return "vemrid started";
    case Action::checkpoint: return "checkpoint: faults healed, keys expected back";
  }
  return "?";
}

std::vector<Step> schedule(std::uint64_t seed, int seconds,
                           const std::function<bool(Action)>& offered) {
  Draw draw(seed);
  Model model;
  std::vector<Step> steps;
  const long long end_ms = 1000LL * seconds;
  long long at_ms = 0;
  long long next_checkpoint = kCheckpointEveryMs;
  std::optional<Step> follow;
  while (true) {
    Step step;
    if (follow) {
      step = *std::exchange(follow, std::nullopt);
    } else if (at_ms >= next_checkpoint) {
      step = Step{.action = Action::checkpoint, .variant = 0, .count = 0, .gap_ms = 0};
      next_checkpoint += kCheckpointEveryMs;
    } else {
      // A session's end that lands while the link comes up again is where stops have gone
      // wrong: after a relink it is drawn more often.
      const bool relinking = !steps.empty() && relinks(steps.back());
      const auto allowed = [&](Action action) { return !offered || offered(action); };
      const bool session_end = relinking && model.bus && model.daemon &&
                               allowed(Action::stop_bus) && allowed(Action::stop_daemon) &&
                               draw.chance(25);
      step = session_end ? make(draw, draw.chance(50) ? Action::stop_bus : Action::stop_daemon)
                         : make(draw, pick(draw, candidates(model, offered)));
      // The order of a session's or a machine's end: the bus and bluetoothd go and the stop
      // signal comes, one right after the other.
      if (session_end || (step.action == Action::stop_bus && model.daemon &&
                          allowed(Action::stop_daemon) && draw.chance(40))) {
        const bool bus_first = step.action == Action::stop_bus;
        follow = make(draw, bus_first ? Action::stop_daemon : Action::stop_bus);
        // Within moments, or while the first one is still under way.
        follow->gap_ms = draw.chance(50) ? draw.between(0, 300) : draw.between(300, 3000);
        // A session's end stops vemrid with SIGTERM.
        (bus_first ? *follow : step).variant = 0;
      }
    }
    // A step after the phone returns or bluetoothd comes back lands while the link comes up.
    if (!steps.empty() && relinks(steps.back()) && step.action != Action::checkpoint) {
      step.gap_ms = draw.between(200, 2500);
    }
    if (at_ms + step.gap_ms > end_ms) break;
    at_ms += step.gap_ms;
    model.apply(step);
    steps.push_back(step);
  }
  steps.push_back(Step{.action = Action::checkpoint, .variant = 0, .count = 0, .gap_ms = 0});
  return steps;
}

}  // namespace fault
