#pragma once

#include <async/detail/parking.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace async {

namespace asio = boost::asio;

// A one-shot channel: the receiver learns either the one value or that the sender was
// destroyed without sending. Both halves are movable, not copyable, and may be used from
// different threads.
template <typename T>
struct OneShot {
 private:
  struct State : detail::WaitState {
    std::optional<T> value;
    bool closed = false;         // sent, or the sender is gone
    bool receiver_gone = false;  // a send can no longer be received

    void grant(detail::Ready& ready) override {
      if (!value && !closed) return;
      while (!empty()) ready.push_back(pop_front());
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers the value; false when the receiver is gone (or a value was sent already).
    bool send(T value) {
      if (!state_) return false;
      detail::Ready ready;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->closed) return false;
        state_->value.emplace(std::move(value));
        state_->closed = true;
        state_->grant(ready);
      }
      detail::resume_all(ready);
      return true;
    }

   private:
    friend struct OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() noexcept {
      if (!state_) return;
      detail::Ready ready;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->grant(ready);
      }
      detail::resume_all(ready);
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The value, or none when the sender was destroyed without sending (or the value was
    // already received).
    asio::awaitable<std::optional<T>> recv() {
      if (!state_) co_return std::nullopt;
      auto state = state_;
      auto ready = [s = state.get()] { return s->value || s->closed; };
      co_await detail::park(state, 0, ready);
      // A caller cancelled just as the value arrived leaves it for the next recv().
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      std::lock_guard lock(state->mutex);
      co_return std::exchange(state->value, std::nullopt);
    }

   private:
    friend struct OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() noexcept {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace async
