#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace vemrid {

// The signals that stop vemrid and `vemrid pair`, caught from construction on: what
// `systemctl --user stop` sends, Ctrl-C, and the hang-up of the terminal it runs in.
class StopSignals {
 public:
  explicit StopSignals(boost::asio::any_io_executor executor);

  // Completes with the next of them, logged as "stopping" with the signal's name.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
};

}  // namespace vemrid
