#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace async {
class Notifier;
}

namespace vemrid {

// The connections being served, agent and control alike, so that a stopping daemon can let
// their requests end before it goes. Each connection's task holds a share until it ends.
class InFlight {
 public:
  InFlight();

  // One connection's share; none once the daemon has begun to wait for the connections.
  std::shared_ptr<const void> share() const { return token_; }

  // Gives up the daemon's own share and waits until every connection has given up its own, at
  // most for the limit: false when connections were still being served then.
  boost::asio::awaitable<bool> ended_within(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<async::Notifier> ended_;
  std::shared_ptr<const void> token_;
};

}  // namespace vemrid
