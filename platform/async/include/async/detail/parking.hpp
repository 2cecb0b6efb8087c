#pragma once

// The machinery shared by the primitives: a queue of suspended coroutines guarded by the
// primitive's own lock, resumed through their own executors and removable on cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace async::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// The completion handler of a suspended operation, with its type erased.
class Suspended {
 public:
  virtual ~Suspended() = default;
  // Schedules the handler on its own executor; it never runs inline in the caller. Called on
  // a worker, it runs on the same worker once the caller's handler returns, so handing a lock
  // or a value over wakes no other thread.
  virtual void schedule(ErrorCode ec) && = 0;
  virtual asio::execution_context& context() const = 0;
};

template <typename Handler>
class SuspendedHandler final : public Suspended {
 public:
  explicit SuspendedHandler(Handler handler)
      // Tracked work keeps the scheduler running while a coroutine is parked here and nothing
      // else is pending, so that a notify() from a foreign thread still finds it running.
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void schedule(ErrorCode ec) && override {
    asio::defer(executor_,
                [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

  asio::execution_context& context() const override {
    return asio::query(executor_, asio::execution::context);
  }

 private:
  asio::any_io_executor executor_;
  Handler handler_;
};

class ParkedSet;

// One parked operation. Its handler is also known to the execution context, whose shutdown
// destroys it (as Asio does with its own pending operations), so a coroutine parked on a
// primitive that its own frame keeps alive cannot leak when the scheduler goes away.
class Waiter {
 public:
  Waiter(unsigned kind, std::unique_ptr<Suspended> op);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Resumes the operation (at most once); does nothing after the context shut down.
  void resume(ErrorCode ec = {});

  const unsigned kind;  // the primitive's own distinction (reader or writer)
  std::uint64_t id = 0;

 private:
  friend class ParkedSet;
  std::shared_ptr<ParkedSet> set_;
  std::unique_ptr<Suspended> op_;  // guarded by the set's lock
};

using WaiterPtr = std::unique_ptr<Waiter>;
using Ready = std::vector<WaiterPtr>;

// Resumes every waiter in ready; call it without holding any lock.
void resume_all(Ready& ready);

// The shared state of a primitive: its lock and its FIFO of waiters.
class WaitState {
 public:
  WaitState() = default;
  // Waiters still parked when the primitive goes away fail with operation_aborted.
  virtual ~WaitState();
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;

  // Under mutex: moves into ready every waiter that may now proceed.
  virtual void grant(Ready& ready) { (void)ready; }

  // Under mutex.
  std::uint64_t next_id() { return next_id_++; }
  void push(WaiterPtr waiter) { queue_.push_back(std::move(waiter)); }
  bool empty() const { return queue_.empty(); }
  const Waiter& front() const { return *queue_.front(); }
  WaiterPtr pop_front();
  WaiterPtr remove(std::uint64_t id);  // null when it is no longer queued

  std::mutex mutex;

 private:
  std::deque<WaiterPtr> queue_;
  std::uint64_t next_id_ = 1;
};

// Installed in the waiting coroutine's cancellation slot: removes the waiter if it is still
// queued. A waiter already granted is left alone; its coroutine resumes normally and the
// caller's RAII object gives back what was granted.
class CancelWait {
 public:
  CancelWait(std::weak_ptr<WaitState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void operator()(asio::cancellation_type_t type);

 private:
  std::weak_ptr<WaitState> state_;
  std::uint64_t id_;
};

// Whether the calling coroutine's operation has been cancelled: a primitive whose wait was
// granted at that very moment gives back what it took instead of handing it to a caller that
// no longer wants it.
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Suspends the calling coroutine until the primitive grants it. try_now runs under the
// primitive's lock and takes what the caller asks for if it is available at once; otherwise a
// waiter of the given kind is queued and the primitive's grant() resumes it later, already
// holding what it asked for. A cancelled wait fails with operation_aborted.
template <typename TryNow>
asio::awaitable<void> park(std::shared_ptr<WaitState> state, unsigned kind, TryNow try_now) {
  {
    std::lock_guard lock(state->mutex);
    if (try_now()) co_return;
  }
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto initiation = [state, kind, try_now](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<Waiter>(
        kind, std::make_unique<SuspendedHandler<decltype(handler)>>(std::move(handler)));
    std::unique_lock lock(state->mutex);
    if (try_now()) {
      lock.unlock();
      waiter->resume();
      return;
    }
    waiter->id = state->next_id();
    // Installed before the waiter becomes visible, so no cancellation can miss it.
    if (slot.is_connected()) slot.template emplace<CancelWait>(state, waiter->id);
    state->push(std::move(waiter));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace async::detail
