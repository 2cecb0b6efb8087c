#pragma once

#include <log/log.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace logging {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Event> events;

  void record(Event event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// The innermost live Capture's state, or null.
std::shared_ptr<Capture::State> current_capture();

}  // namespace logging
