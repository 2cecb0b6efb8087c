#pragma once

#include <async/notifier.hpp>
#include <memory>
#include <utility>

namespace vemrid {

// Notifies when it is destroyed. Held in a task's frame, it tells a waiter that the task ended,
// however it ended; shared by several tasks, that the last of them did.
class EndNotice {
 public:
  explicit EndNotice(std::shared_ptr<async::Notifier> ended) : ended_(std::move(ended)) {}
  EndNotice(EndNotice&&) noexcept = default;
  EndNotice& operator=(EndNotice&&) = delete;
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    if (ended_) ended_->notify();
  }

 private:
  std::shared_ptr<async::Notifier> ended_;
};

}  // namespace vemrid
