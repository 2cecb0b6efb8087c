/*
 * Keeps the live Captures as a stack, linked through previous_ and guarded by one mutex.
 * innermost_state mirrors the top, so the logger can fetch where to record without touching a
 * Capture. Queries read the recorded events under the state's own mutex.
 */
#include <algorithm>
#include <iterator>
#include <mutex>

#include "capture_state.hpp"

namespace logging {

namespace {

std::mutex stack_mutex;
Capture* innermost = nullptr;
// Held as a shared_ptr, so a logger that fetched it can still record after the Capture it came
// from is destroyed.
std::shared_ptr<Capture::State> innermost_state;

}  // namespace

std::shared_ptr<Capture::State> current_capture() {
  std::lock_guard lock(stack_mutex);
  return innermost_state;
}

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(stack_mutex);
  previous_ = innermost;
  innermost = this;
  innermost_state = state_;
}

Capture::~Capture() {
  std::lock_guard lock(stack_mutex);
  innermost = previous_;
  // Pops back to the enclosing capture, or to none for the outermost.
  innermost_state = previous_ ? previous_->state_ : nullptr;
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Event> found;
  std::ranges::copy_if(state_->events, std::back_inserter(found),
                       [&](const Event& e) { return e.message == message; });
  return found;
}

std::vector<Event> Capture::find(std::string_view message, Level level) const {
  // Filters by message under the lock, then by level on the returned copy, without holding the
  // lock again.
  auto found = find(message);
  std::erase_if(found, [level](const Event& e) { return e.level != level; });
  return found;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace logging
