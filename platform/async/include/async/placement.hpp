#pragma once

#include <async/detail/workers.hpp>
#include <async/task.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace async {

namespace asio = boost::asio;

// The worker loop chosen for a task that may run beside others (a client connection), and
// that task's share of it, held until the task ends. Movable.
class Placement {
 public:
  Placement(Placement&& other) noexcept;
  Placement& operator=(Placement&& other) noexcept;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

  // The chosen loop's executor: objects of the task (its sockets, its timers) belong there.
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  friend Placement place(const asio::any_io_executor& near, std::size_t lead);
  Placement(asio::any_io_executor executor, std::shared_ptr<detail::Workers> workers,
            std::size_t loop);
  void release() noexcept;

  asio::any_io_executor executor_;
  std::shared_ptr<detail::Workers> workers_;  // none when the choice counted nothing
  std::size_t loop_ = 0;
};

// The worker loop that runs the fewest placed tasks; on a tie near's own loop, or else the one
// that follows it soonest. One task at a time so stays on near's loop, next to what that loop
// runs (the phone link, the bus), and costs no hand-off between threads; tasks that come
// together spread over every worker. near's loop is kept while it runs no more than `lead`
// tasks beyond the fewest: a task placed ahead of time (an accept made ready for the next
// client while this one is still served) passes lead 1, so that clients that come one after
// another stay on near's loop rather than take turns with another. Outside a runtime (a bare
// io_context) near itself.
Placement place(const asio::any_io_executor& near, std::size_t lead = 0);

// Spawns the task on its placement's loop; the share is given back when the task ends.
TaskHandle spawn(Placement where, asio::awaitable<void> task);

}  // namespace async
