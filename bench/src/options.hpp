#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench {

// How much the benchmark does; the defaults keep a run to a few minutes.
struct Options {
  int rounds = 5;         // rounds of sequential operations, each agent in turn
  int ops = 30;           // listings and signatures per agent in one round
  int concurrent = 1000;  // listings started at once in one load
  int loads = 20;         // loads of concurrent listings per agent
  int startups = 5;       // fresh starts of each agent
  // Rounds of the measures of an answer that opens nowhere (bad_answer.hpp), instead of the
  // comparison with ssh-agent; none by default.
  int bad_answers = 0;
};

// The options from the command line ("--rounds 3"); none, after a message on standard
// error, when an argument is not understood.
std::optional<Options> parse_options(const std::vector<std::string>& args);

}  // namespace bench
