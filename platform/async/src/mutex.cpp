/*
 * Async mutex on the shared parking queue. lock() takes the mutex at once only when it is free and
 * nobody waits; otherwise it parks. unlock passes the mutex straight to the front waiter, which is
 * resumed after state.mutex is let go.
 */
#include <async/detail/parking.hpp>
#include <async/mutex.hpp>

namespace async {

namespace {

struct MutexState : detail::WaitState {
  bool locked = false;

  // The lock passes straight to the first waiter; it is never free while someone waits.
  void grant(detail::Ready& ready) override {
    if (locked || empty()) return;
    locked = true;
    ready.push_back(pop_front());
  }

  bool try_take() {
    // A free lock is still refused while waiters queue, so a newcomer never gets ahead of them.
    if (locked || !empty()) return false;
    locked = true;
    return true;
  }
};

void unlock(detail::WaitState& base) {
  auto& state = static_cast<MutexState&>(base);
  detail::Ready ready;
  {
    std::lock_guard lock(state.mutex);
    state.locked = false;
    state.grant(ready);
  }
  detail::resume_all(ready);
}

}  // namespace

Mutex::Mutex() : state_(std::make_shared<MutexState>()) {}

asio::awaitable<Mutex::Guard> Mutex::lock() {
  auto* state = static_cast<MutexState*>(state_.get());
  auto take = [state] { return state->try_take(); };
  co_await detail::park(state_, 0, take);
  // The guard calls unlock with the shared state when it is released or destroyed.
  co_return Guard(state_, &unlock);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  auto* state = static_cast<MutexState*>(state_.get());
  std::lock_guard lock(state->mutex);
  if (!state->try_take()) return std::nullopt;
  return Guard(state_, &unlock);
}

}  // namespace async
