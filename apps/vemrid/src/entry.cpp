#include "vemrid/entry.hpp"

#include <malloc.h>

#include <async/runtime.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "log/log.hpp"
#include "standard_descriptors.hpp"
#include "text/text.hpp"
#include "vemri/version.hpp"
#include "vemrid/daemon.hpp"

namespace vemrid {
namespace {

// Everything else is off unless VEMRI_LOG says otherwise.
constexpr std::string_view kDefaultFilter =
    "vemrid=info,vemri_tray=info,vemri_agent=info,vemri_ble=info";

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Only the first argument counts; any further ones are ignored.
boost::asio::awaitable<int> main_task(std::vector<std::string> args) {
  logging::init_from_env(kDefaultFilter);
  if (args.empty()) {
    // Success: the daemon was stopped by a signal.
    const auto ran = co_await run(announce);
    if (ran) co_return 0;
    logging::error(kLogTarget, "vemrid exited", {{"error", ran.error().display()}});
    co_return 1;
  }
  const std::string& first = args.front();
  if (first == "pair") {
    const auto paired = co_await run_pair();
    if (paired) co_return 0;
    logging::error(kLogTarget, "pairing failed", {{"error", paired.error().display()}});
    co_return 1;
  }
  if (first == "-V" || first == "--version") {
    write_to(stdout, "vemrid " VEMRI_VERSION "\n");
    co_return 0;
  }
  if (first == "-h" || first == "help" || first == "--help") {
    print_usage();
    co_return 0;
  }
  write_to(stderr, "vemrid: unknown argument '" + text::printable(first) + "'\n\n");
  print_usage();
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before the runtime or anything else opens a descriptor that could take one of them.
  hold_closed_standard_descriptors();
  // A write to a peer that has gone fails with EPIPE instead of ending the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // With an arena per worker thread, what a burst of connections freed stays spread over all
  // of them; one arena keeps the daemon's memory near what it uses.
  mallopt(M_ARENA_MAX, 1);
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    write_to(stderr, std::string("vemrid: cannot start the async runtime: ") + e.what() + "\n");
    return 1;
  }
  return runtime->block_on(main_task(std::vector<std::string>(argv + 1, argv + argc)));
}

}  // namespace vemrid
