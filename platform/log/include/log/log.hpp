#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Structured logging: events with a level, a target (the module path, such as
// "vemri_agent::handler"), a fixed message and named fields, filtered per target.
namespace logging {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One named field of an event; numbers are rendered in decimal.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the named field, or none.
  const std::string* field(std::string_view name) const;
};

// A parsed filter: "level" or "target=level" directives separated by commas; a directive for
// "a" also covers "a::b" (whole path segments only: "vemri" does not cover "vemri_agent"); the
// most specific directive wins; levels error, warn, info, debug, trace, off, in any letter
// case. Targets that no directive covers are off unless a bare level is given. Blanks around
// directives are ignored; of two directives for the same target the later one holds. A target
// is one or more segments of letters, digits and '_' joined by "::".
class Filter {
 public:
  // None when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty for a bare level
    std::optional<Level> level;  // none for "off"
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide filter from VEMRI_LOG, falling back to default_filter when the
// variable is unset or does not parse; colours when standard output is a terminal, unless
// NO_COLOR is set to a non-empty value.
// Lines go to standard output, one whole line per event, each written with one write(2) and
// never interleaved with another; stdout's buffer is flushed before each, so that a line
// follows what the program printed before the event. Until it is called, events are written
// nowhere (a Capture still records them). A default_filter that does not parse either means
// everything is off.
void init_from_env(std::string_view default_filter);

// Whether an event would be written or recorded (always true while a Capture lives).
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Debug, t, m, f);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Trace, t, m, f);
}

// For tests: while a Capture lives, every event (whatever the filter) is also recorded here.
// Thread-safe; captures nest (the innermost one records).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events with this message (and, when given, this level).
  std::vector<Event> find(std::string_view message) const;
  std::vector<Event> find(std::string_view message, Level level) const;
  std::size_t count(std::string_view message) const { return find(message).size(); }
  std::size_t count(std::string_view message, Level level) const {
    return find(message, level).size();
  }
  void clear();

  struct State;  // opaque: the recorded events, shared with the logger

 private:
  std::shared_ptr<State> state_;
  Capture* previous_;
};

}  // namespace logging
