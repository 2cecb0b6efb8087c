/*
 * Ties a runtime's shared Workers to each of its loops through an Asio service. Any executor on a
 * loop, strands included, finds them; other executors find none. Workers also starts, on first
 * use, a single-thread pool for blocking calls. It forwards renewals to the attached runtime under
 * a mutex, so attaching null waits out a renewal under way.
 */
#include <async/detail/workers.hpp>
#include <async/runtime.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>
#include <utility>

namespace async::detail {

namespace {

// Found through any executor of a runtime's loop, strands included.
class WorkersService : public asio::execution_context::service {
 public:
  using key_type = WorkersService;
  static asio::execution_context::id id;

  explicit WorkersService(asio::execution_context& context,
                          std::shared_ptr<Workers> workers = nullptr)
      : asio::execution_context::service(context), workers(std::move(workers)) {}

  std::shared_ptr<Workers> workers;

 private:
  // There is nothing to tear down: the service only holds a reference to Workers.
  void shutdown() override {}
};

asio::execution_context::id WorkersService::id;

}  // namespace

std::optional<asio::thread_pool::executor_type> Workers::blocking_executor() {
  const std::lock_guard lock(blocking_mutex_);
  if (!blocking_) {
    try {
      // The pool is created on first use with one thread. If no thread can be started, the caller
      // gets none and a later call tries again.
      blocking_.emplace(1);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  return blocking_->get_executor();
}

void Workers::join_blocking() {
  const std::lock_guard lock(blocking_mutex_);
  if (blocking_) blocking_->join();
}

void Workers::renew() {
  const std::lock_guard lock(runtime_mutex_);
  if (runtime_) runtime_->renew();
}

void Workers::attach(Runtime* runtime) {
  const std::lock_guard lock(runtime_mutex_);
  runtime_ = runtime;
}

std::shared_ptr<Workers> workers_of(const asio::any_io_executor& near) {
  auto& context = near.context();
  if (!asio::has_service<WorkersService>(context)) return nullptr;
  return asio::use_service<WorkersService>(context).workers;
}

asio::any_io_executor serial(asio::any_io_executor executor) {
  // A runtime's loop is run by one thread and so is serial already; anything else gets a new
  // strand.
  if (asio::has_service<WorkersService>(executor.context())) return executor;
  return asio::make_strand(std::move(executor));
}

std::optional<asio::thread_pool::executor_type> blocking_executor(
    const asio::any_io_executor& near) {
  const auto workers = workers_of(near);
  if (!workers) return std::nullopt;
  return workers->blocking_executor();
}

void enlist(asio::io_context& loop, std::shared_ptr<Workers> workers) {
  asio::make_service<WorkersService>(loop, std::move(workers));
}

}  // namespace async::detail
