#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace async {

namespace asio = boost::asio;

namespace detail {
class WaitState;
}

// Wakes one waiter; a notify() with nobody waiting stores one permit (at most one) that the
// next wait() consumes at once. A wait() cancelled before it was woken takes nothing, so a
// later notify() is kept for the next wait().
class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Callable from any thread, inside or outside a coroutine; never blocks.
  void notify();
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::WaitState> state_;
};

}  // namespace async
