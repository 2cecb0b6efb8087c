#include <async/detail/workers.hpp>
#include <async/task.hpp>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>

namespace async {

namespace detail {

struct Task {
  explicit Task(asio::any_io_executor executor) : executor(serial(std::move(executor))) {}

  // The coroutine runs here, and the signal is only ever emitted here: cancellation slots
  // are not thread-safe, so emitting from the aborting thread could race the coroutine as it
  // installs its next operation's handler. A loop of the runtime is run by one thread and so
  // is serial already; elsewhere the task gets a strand of its own.
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> finished = false;
};

}  // namespace detail

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: a detached task ended with an exception: %s\n", what);
  std::fflush(stderr);
  std::terminate();
}

void check_ending(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) die(e.what());
  } catch (const std::exception& e) {
    die(e.what());
  } catch (...) {
    die("not a std::exception");
  }
}

// The task's completion handler. It marks the task finished when it runs, and also when it is
// destroyed unrun (the scheduler went away), so that a later abort() never touches an executor
// whose scheduler is gone.
class Completion {
 public:
  explicit Completion(std::shared_ptr<detail::Task> task) : task_(std::move(task)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (task_) task_->finished = true;
  }

  void operator()(std::exception_ptr failure) {
    task_->finished = true;
    // The signal holds the coroutine's cancellation state, and the coroutine frame is still
    // being torn down around this call: keep the task alive until its executor is done with it.
    // Deferred, so that letting it go costs no other worker a wake-up.
    asio::defer(task_->executor, [task = task_] {});
    check_ending(failure);
  }

 private:
  std::shared_ptr<detail::Task> task_;
};

}  // namespace

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto task = std::make_shared<detail::Task>(std::move(executor));
  asio::co_spawn(task->executor, std::move(body),
                 asio::bind_cancellation_slot(
                     task->signal.slot(), asio::bind_executor(task->executor, Completion(task))));
  return TaskHandle(std::move(task));
}

void TaskHandle::abort() const {
  if (!task_ || task_->finished) return;
  asio::post(task_->executor, [task = task_] {
    if (!task->finished) task->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !task_ || task_->finished; }

AbortOnDrop& AbortOnDrop::operator=(AbortOnDrop&& other) noexcept {
  if (this != &other) {
    task_.abort();
    task_ = std::exchange(other.task_, TaskHandle());
  }
  return *this;
}

}  // namespace async
