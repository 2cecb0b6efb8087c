#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace async {
class Notifier;
}

namespace vemrid {

// The requests being worked on, agent and control alike, so that a stopping daemon can let
// them end before it goes. A request holds a share from the moment its whole frame has been
// read until its answer has been written; a connection that is idle, or has sent only part of
// a frame, holds none and is simply ended with the daemon.
class InFlight {
 public:
  InFlight();

  // One request's share; none once the daemon has begun to wait for the requests. Taken on
  // any thread, while the daemon may be beginning to wait on another.
  std::shared_ptr<const void> share() const { return token_.load(); }

  // Gives up the daemon's own share and waits until every request has given up its own, at
  // most for the limit: false when requests were still being worked on then.
  boost::asio::awaitable<bool> ended_within(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<async::Notifier> ended_;
  std::atomic<std::shared_ptr<const void>> token_;
};

}  // namespace vemrid
