#include <algorithm>
#include <async/detail/parking.hpp>
#include <boost/asio/error.hpp>
#include <unordered_set>

namespace async::detail {

// Every waiter parked on one execution context.
class ParkedSet {
 public:
  void add(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.insert(&waiter);
  }

  std::unique_ptr<Suspended> take(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(&waiter);
    return std::move(waiter.op_);
  }

  // Destroys the handler of every waiter still parked. Destroying a handler destroys its
  // coroutine frame, which may release other waiters: so the handlers are collected first and
  // destroyed after the lock is let go.
  void shut_down() {
    std::vector<std::unique_ptr<Suspended>> ops;
    {
      std::lock_guard lock(mutex_);
      for (Waiter* waiter : waiters_) ops.push_back(std::move(waiter->op_));
      waiters_.clear();
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Waiter*> waiters_;
};

namespace {

class ParkingService : public asio::execution_context::service {
 public:
  using key_type = ParkingService;
  static inline asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context)
      : asio::execution_context::service(context), set_(std::make_shared<ParkedSet>()) {}

  std::shared_ptr<ParkedSet> set() const { return set_; }

 private:
  void shutdown() override { set_->shut_down(); }

  std::shared_ptr<ParkedSet> set_;
};

}  // namespace

Waiter::Waiter(unsigned kind, std::unique_ptr<Suspended> op)
    : kind(kind), set_(asio::use_service<ParkingService>(op->context()).set()), op_(std::move(op)) {
  set_->add(*this);
}

Waiter::~Waiter() { set_->take(*this); }

void Waiter::resume(ErrorCode ec) {
  if (auto op = set_->take(*this)) std::move(*op).schedule(ec);
}

void resume_all(Ready& ready) {
  for (auto& waiter : ready) waiter->resume();
  ready.clear();
}

WaitState::~WaitState() {
  for (auto& waiter : queue_) waiter->resume(asio::error::operation_aborted);
}

WaiterPtr WaitState::pop_front() {
  WaiterPtr waiter = std::move(queue_.front());
  queue_.pop_front();
  return waiter;
}

WaiterPtr WaitState::remove(std::uint64_t id) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [id](const auto& w) { return w->id == id; });
  if (it == queue_.end()) return nullptr;
  WaiterPtr waiter = std::move(*it);
  queue_.erase(it);
  return waiter;
}

void CancelWait::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  auto state = state_.lock();
  if (!state) return;
  WaiterPtr waiter;
  Ready ready;
  {
    std::lock_guard lock(state->mutex);
    waiter = state->remove(id_);
    // A waiter that leaves the front may let the ones behind it in.
    if (waiter) state->grant(ready);
  }
  if (waiter) waiter->resume(asio::error::operation_aborted);
  resume_all(ready);
}

}  // namespace async::detail
