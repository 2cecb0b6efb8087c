#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <log/format.hpp>
#include <mutex>
#include <shared_mutex>

#include "capture_state.hpp"

namespace logging {

namespace {

struct Sink {
  std::shared_mutex mutex;
  std::optional<Filter> filter;  // none until init_from_env: nothing is written
  bool colour = false;
};

Sink& sink() {
  static Sink instance;
  return instance;
}

bool sink_enabled(Level level, std::string_view target) {
  auto& s = sink();
  std::shared_lock lock(s.mutex);
  return s.filter && s.filter->enabled(level, target);
}

// One write(2) per line; the lock keeps lines whole even when the kernel writes part of one.
// What the program printed through stdio before the event is flushed first, so that a line
// never lands inside text still sitting in stdout's buffer (as it does when stdout is a file).
void write_line(const std::string& line) {
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);
  std::fflush(stdout);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard output is gone: the event is dropped
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

void init_from_env(std::string_view default_filter) {
  const char* variable = std::getenv("VEMRI_LOG");
  std::optional<Filter> filter;
  if (variable) filter = Filter::parse(variable);
  if (!filter) filter = Filter::parse(default_filter);
  const char* no_colour = std::getenv("NO_COLOR");
  auto& s = sink();
  std::unique_lock lock(s.mutex);
  s.filter = filter ? std::move(filter) : Filter::parse("off");
  // Escapes are for a person at a terminal; in a file or the journal they are noise.
  s.colour = ::isatty(STDOUT_FILENO) == 1 && !(no_colour && *no_colour);
}

bool enabled(Level level, std::string_view target) {
  return current_capture() != nullptr || sink_enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto capture = current_capture();
  bool write = sink_enabled(level, target);
  if (!capture && !write) return;
  Event e{level, std::string(target), std::string(message), {}};
  e.fields.reserve(fields.size());
  for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
  if (write) {
    bool colour;
    {
      std::shared_lock lock(sink().mutex);
      colour = sink().colour;
    }
    write_line(format_line(e, std::chrono::system_clock::now(), colour));
  }
  if (capture) capture->record(std::move(e));
}

}  // namespace logging
