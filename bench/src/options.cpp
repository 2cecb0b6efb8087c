/*
 * Parses "--name N" pairs into Options, keeping the default for any option not given.
 */
#include "options.hpp"

#include <cstdio>
#include <utility>

namespace bench {

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  const std::pair<const char*, int*> names[] = {
      {"--rounds", &options.rounds},         {"--ops", &options.ops},
      {"--concurrent", &options.concurrent}, {"--loads", &options.loads},
      {"--startups", &options.startups},     {"--bad-answers", &options.bad_answers},
  };
  // Arguments are read two at a time. An unknown name, a name with no value, a non-number, or a
  // value of zero or less prints usage and yields nullopt, so "--ops 0" fails. A repeated name
  // keeps its last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    int* target = nullptr;
    for (const auto& [name, field] : names) {
      if (args[i] == name) target = field;
    }
    int value = 0;
    if (target && i + 1 < args.size()) {
      try {
        value = std::stoi(args[i + 1]);
      } catch (const std::exception&) {
        value = 0;
      }
    }
    if (!target || value <= 0) {
      std::fprintf(stderr,
                   "usage: bench/run [--rounds N] [--ops N] [--concurrent N] [--loads N] "
                   "[--startups N] | [--bad-answers N]\n");
      return std::nullopt;
    }
    *target = value;
  }
  return options;
}

}  // namespace bench
