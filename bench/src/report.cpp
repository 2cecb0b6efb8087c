/*
 * Formats Series as a Markdown table. For each agent's column it prints min / median / max
 * computed by `spread`, and it adds the median and range of the index-paired ratios vemrid /
 * ssh-agent.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

std::string number(double value) {
  char text[32];
  // Whole numbers and values of 100 or more print with no decimals, values from 10 to 100 with
  // one, and smaller values with three significant digits. For example, 2 gives "2", 12.34 gives
  // "12.3" and 0.012345 gives "0.0123".
  if (value >= 100 || value == static_cast<long long>(value))
    std::snprintf(text, sizeof text, "%.0f", value);
  else if (value >= 10)
    std::snprintf(text, sizeof text, "%.1f", value);
  else
    std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

struct Spread {
  double min, median, max;
};

// Takes the values by copy so it can sort them, and needs at least one value. For an even count
// the median averages the two middle values: {1,2,3,4} gives 2.5.
Spread spread(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

std::string summary(const std::vector<double>& values) {
  if (values.empty()) return "-";
  const auto s = spread(values);
  if (values.size() == 1) return number(s.median);
  return number(s.min) + " / " + number(s.median) + " / " + number(s.max);
}

std::string ratio(const Series& s) {
  std::vector<double> ratios;
  // Samples are paired by index up to the shorter series. Pairs whose ssh-agent value is zero or
  // negative are skipped instead of being divided.
  for (std::size_t i = 0; i < std::min(s.vemrid.size(), s.ssh_agent.size()); ++i) {
    if (s.ssh_agent[i] > 0) ratios.push_back(s.vemrid[i] / s.ssh_agent[i]);
  }
  if (ratios.empty()) return "-";
  const auto r = spread(ratios);
  if (ratios.size() == 1) return number(r.median) + "x";
  return number(r.median) + "x (" + number(r.min) + "-" + number(r.max) + ")";
}

}  // namespace

std::string table(const std::vector<Series>& series, const Columns& columns) {
  const auto& [first, second] = columns;
  std::string out = "| measure | " + first + " min / median / max | " + second +
                    " min / median / max | " + first + "/" + second +
                    " median (min-max) |\n|---|---|---|---|\n";
  for (const auto& s : series) {
    out += "| " + s.measure + " | " + summary(s.vemrid) + " | " + summary(s.ssh_agent) + " | " +
           ratio(s) + " |\n";
  }
  return out;
}

}  // namespace bench
