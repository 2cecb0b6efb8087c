#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

// Handing a coroutine to another executor and resuming the caller on its own when it has ended.
//
// Asio's co_spawn, given the caller's cancellation slot, passes a cancellation of the caller on
// to the other executor by a pointer into state it keeps in that slot. When the coroutine has
// ended by the time the cancellation gets there, the caller has gone on and that state is gone.
// So a hand-off either takes no cancellation at all, or forwards it through state of its own
// that lives as long as anyone needs it.
namespace async::detail {

namespace asio = boost::asio;

// The completion token for a hand-off that nothing could cancel usefully (a blocking call, the
// renewal of the workers' threads): it gives the coroutine no cancellation slot.
inline auto uncancellable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// A caller's cancellation on its way to the coroutine it handed off. Shared by the handler on the
// caller's slot, what that handler sends to the coroutine's executor and the coroutine; touched
// only on that executor, which is serial.
struct Forwarding {
  asio::cancellation_signal signal;  // the coroutine's own cancellation
  bool finished = false;             // the coroutine has ended: nothing is left to cancel
};

// Puts a handler on the caller's slot (if it has one) that sends each cancellation to `there`,
// where it is emitted on the forwarding's signal unless the coroutine has finished.
void forward_cancellation(asio::cancellation_slot caller, asio::any_io_executor there,
                          std::shared_ptr<Forwarding> forwarding);

// How co_spawn completes for a coroutine of T.
template <typename T>
struct SpawnCompletion {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnCompletion<void> {
  using type = void(std::exception_ptr);
};

// A share of the forwarding that marks it finished when let go. Held by the coroutine spawned on
// `there`, it is let go there as that coroutine's frame goes, whether op ran to its end or never
// started (a cancellation that came first).
class EndMark {
 public:
  explicit EndMark(std::shared_ptr<Forwarding> forwarding) : forwarding_(std::move(forwarding)) {}
  EndMark(EndMark&&) noexcept = default;
  EndMark& operator=(EndMark&&) = delete;
  ~EndMark() {
    if (forwarding_) forwarding_->finished = true;
  }

 private:
  std::shared_ptr<Forwarding> forwarding_;
};

template <typename T>
asio::awaitable<T> marking_the_end([[maybe_unused]] EndMark mark, asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs op on `there`, a serial executor other than the caller's, and resumes the caller on its
// own; cancelling the caller cancels op, on `there`. The forwarding's signal is emitted on
// `there`, so co_spawn passes it on to op at once, and nothing keeps a pointer into it. T has an
// empty state, as co_spawn requires (see as_optional).
template <typename T>
asio::awaitable<T> cancellable_hand_off(asio::any_io_executor there, asio::awaitable<T> op) {
  // Held here until the caller is resumed, which is after the coroutine spawned on `there` is
  // done with its cancellation state, kept in the forwarding's signal.
  const auto forwarding = std::make_shared<Forwarding>();
  auto initiation = [&there, &forwarding](auto handler, asio::awaitable<T> op) {
    // Before op starts: started on the caller's thread, it may run and end at once.
    forward_cancellation(asio::get_associated_cancellation_slot(handler), there, forwarding);
    asio::co_spawn(there, marking_the_end(EndMark(forwarding), std::move(op)),
                   asio::bind_cancellation_slot(forwarding->signal.slot(), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          typename SpawnCompletion<T>::type>(
      std::move(initiation), asio::use_awaitable, std::move(op));
}

}  // namespace async::detail
