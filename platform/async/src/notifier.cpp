#include <async/detail/parking.hpp>
#include <async/notifier.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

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
  // The caller may have been cancelled just as the permit reached this wait (a time limit that
  // ran out at the same moment, the losing side of a race): the permit then goes back, so the
  // next wait still sees it.
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    notify();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace async
