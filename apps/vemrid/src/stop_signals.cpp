/*
 * Waits for the stop signals through an asio signal_set registered at construction and logs which
 * signal arrived before wait completes.
 */
#include "stop_signals.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "vemrid/daemon.hpp"

namespace vemrid {
namespace {

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  // Any number other than the three registered in the constructor is labelled unknown.
  return "unknown";
}

}  // namespace

StopSignals::StopSignals(boost::asio::any_io_executor executor)
    : signals_(std::move(executor), SIGTERM, SIGINT, SIGHUP) {}

boost::asio::awaitable<void> StopSignals::wait() {
  // With use_awaitable, a wait that fails or is cancelled throws, so the log line below runs only
  // for a received signal.
  const int signal = co_await signals_.async_wait(boost::asio::use_awaitable);
  logging::info(kLogTarget, "stopping", {{"signal", std::string(signal_name(signal))}});
}

}  // namespace vemrid
