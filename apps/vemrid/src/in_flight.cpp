#include "vemrid/in_flight.hpp"

#include <async/notifier.hpp>
#include <async/timeout.hpp>

#include "end_notice.hpp"

namespace vemrid {

// The last share to go, on whichever worker that happens, wakes the waiting daemon.
InFlight::InFlight()
    : ended_(std::make_shared<async::Notifier>()), token_(std::make_shared<EndNotice>(ended_)) {}

boost::asio::awaitable<bool> InFlight::ended_within(std::chrono::steady_clock::duration limit) {
  token_.store(nullptr);
  // A notice given by a share that went before this wait is taken at once.
  co_return co_await async::with_timeout(limit, ended_->wait());
}

}  // namespace vemrid
