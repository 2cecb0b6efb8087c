#pragma once

#include <string>
#include <vector>

// The figures of one run, and the table they are printed as.
namespace bench {

// One measure of both agents; the i-th samples of the two were taken in the same round, so
// their ratio pairs figures taken under the same load of the machine.
struct Series {
  std::string measure;
  std::vector<double> vemrid;
  std::vector<double> ssh_agent;
};

// The names of a table's two columns of figures: what `vemrid` and `ssh_agent` hold.
struct Columns {
  std::string first = "vemrid";
  std::string second = "ssh-agent";
};

// A Markdown table: per measure min / median / max of each agent, and the median (min-max)
// of the round-by-round ratio vemrid / ssh-agent.
std::string table(const std::vector<Series>& series, const Columns& columns = {});

}  // namespace bench
