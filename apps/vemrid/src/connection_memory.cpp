#include "vemrid/connection_memory.hpp"

#include <malloc.h>

#include <async/owner.hpp>
#include <async/runtime.hpp>
#include <async/task.hpp>
#include <boost/asio/post.hpp>

namespace vemrid {

ConnectionMemory::ConnectionMemory(const boost::asio::any_io_executor& near)
    : owner_(async::owner_of(near)), quiet_(owner_) {}

ConnectionMemory::Share ConnectionMemory::enter() {
  const std::size_t live = live_.fetch_add(1) + 1;
  std::size_t peak = peak_.load();
  while (peak < live && !peak_.compare_exchange_weak(peak, live)) {
  }
  return Share(shared_from_this());
}

void ConnectionMemory::leave() {
  if (live_.fetch_sub(1) == 1) {
    boost::asio::post(owner_, [self = shared_from_this()] { self->quiet_from_now(); });
  }
}

void ConnectionMemory::quiet_from_now() {
  if (handing_back_ || peak_.load() < kBurst) return;
  // Any wait before this one ends as cancelled.
  quiet_.expires_after(kQuiet);
  quiet_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->quiet();
  });
}

void ConnectionMemory::quiet() {
  if (live_.load() != 0) return;  // the last of them, when it goes, waits anew
  peak_.store(0);
  handing_back_ = true;
  async::spawn(owner_, hand_back(shared_from_this()));
}

boost::asio::awaitable<void> ConnectionMemory::hand_back(std::shared_ptr<ConnectionMemory> self) {
  co_await async::renew_workers();
  // Only now: the threads that ended gave their caches back first.
  malloc_trim(0);
  self->handing_back_ = false;
  // A burst that came and went meanwhile.
  if (self->live_.load() == 0) self->quiet_from_now();
}

}  // namespace vemrid
