/*
 * RwLock state and guards. readers counts readers inside, writer marks a writer inside, and the
 * shared queue holds waiters tagged by kind. read() and write() enter at once only when nobody
 * waits; otherwise they park. Leaving lowers the count or clears writer, then runs grant, which
 * admits waiters from the front.
 */
#include <async/detail/parking.hpp>
#include <async/rwlock.hpp>

namespace async {

namespace {

enum Kind : unsigned { Reader, Writer };

struct RwState : detail::WaitState {
  unsigned readers = 0;
  bool writer = false;

  bool can_enter(unsigned kind) const { return !writer && (kind == Reader || readers == 0); }

  // Strict FIFO: the front enters if it can; readers right behind an entering reader follow.
  void grant(detail::Ready& ready) override {
    // For example, with a queue of R, R, W, R after a writer leaves, both leading readers enter.
    // The writer then stops the loop, and the last reader waits behind it.
    while (!empty() && can_enter(front().kind)) {
      enter(front().kind);
      ready.push_back(pop_front());
    }
  }

  bool try_enter(unsigned kind) {
    if (!empty() || !can_enter(kind)) return false;
    enter(kind);
    return true;
  }

  void enter(unsigned kind) {
    if (kind == Reader) {
      ++readers;
    } else {
      writer = true;
    }
  }
};

template <Kind kind>
void leave(detail::WaitState& base) {
  auto& state = static_cast<RwState&>(base);
  detail::Ready ready;
  {
    std::lock_guard lock(state.mutex);
    if constexpr (kind == Reader) {
      --state.readers;
    } else {
      state.writer = false;
    }
    state.grant(ready);
  }
  detail::resume_all(ready);
}

}  // namespace

RwLock::RwLock() : state_(std::make_shared<RwState>()) {}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  auto* state = static_cast<RwState*>(state_.get());
  auto enter = [state] { return state->try_enter(Reader); };
  co_await detail::park(state_, Reader, enter);
  co_return ReadGuard(state_, &leave<Reader>);
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  auto* state = static_cast<RwState*>(state_.get());
  auto enter = [state] { return state->try_enter(Writer); };
  co_await detail::park(state_, Writer, enter);
  co_return WriteGuard(state_, &leave<Writer>);
}

}  // namespace async
