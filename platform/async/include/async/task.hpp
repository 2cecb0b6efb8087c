#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

namespace async {

namespace asio = boost::asio;

namespace detail {
struct Task;
}

// A detached task that can be aborted. Destroying the handle does not abort the task.
//
// The task runs one step at a time: on a runtime's loop, which one thread runs, or else on a
// strand of its own. abort() emits the terminal cancellation signal there: the operation the
// task waits on (a timer, a socket, a primitive of this library) ends with operation_aborted
// and the coroutine unwinds from there; if it is not waiting, its next wait fails at once. An
// operation_aborted that escapes the task ends it quietly. Any other exception escaping a task is a
// bug (our code does not throw across its APIs): it is reported on standard error and the process
// terminates, so that it never goes unnoticed.
class TaskHandle {
 public:
  TaskHandle() = default;  // refers to no task

  // Safe from any thread, any number of times, also after the task finished.
  void abort() const;
  // True once the task ended (or when the handle refers to no task).
  bool finished() const;

 private:
  friend TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<detail::Task> task) : task_(std::move(task)) {}

  std::shared_ptr<detail::Task> task_;
};

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task);

// The task, with `held` kept in its frame until the task ends, however it ends.
template <typename Held>
asio::awaitable<void> holding([[maybe_unused]] Held held, asio::awaitable<void> task) {
  co_await std::move(task);
}

// Aborts its task when destroyed (or when another task is assigned to it). Movable.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(TaskHandle task) : task_(std::move(task)) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept : task_(std::exchange(other.task_, TaskHandle())) {}
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept;
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { task_.abort(); }

  const TaskHandle& handle() const { return task_; }

 private:
  TaskHandle task_;
};

}  // namespace async
