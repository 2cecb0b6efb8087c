#include <async/detail/parking.hpp>
#include <async/notifier.hpp>

namespace async {

namespace {

struct NotifierState : detail::WaitState {
  bool permit = false;
};

}  // namespace

Notifier::Notifier() : state_(std::make_shared<NotifierState>()) {}

void Notifier::notify() {
  auto& state = static_cast<NotifierState&>(*state_);
  detail::WaiterPtr waiter;
  {
    std::lock_guard lock(state.mutex);
    if (state.empty()) {
      state.permit = true;
      return;
    }
    waiter = state.pop_front();
  }
  waiter->resume();
}

asio::awaitable<void> Notifier::wait() {
  auto* state = static_cast<NotifierState*>(state_.get());
  auto take = [state] { return std::exchange(state->permit, false); };
  co_await detail::park(state_, 0, take);
}

}  // namespace async
