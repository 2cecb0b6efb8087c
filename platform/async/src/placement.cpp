#include <async/placement.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

namespace async {

namespace detail {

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
  void shutdown() override {}
};

asio::execution_context::id WorkersService::id;

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context_as<asio::execution_context&>);
}

}  // namespace

asio::any_io_executor serial(asio::any_io_executor executor) {
  if (asio::has_service<WorkersService>(context_of(executor))) return executor;
  return asio::make_strand(std::move(executor));
}

asio::thread_pool::executor_type Workers::blocking_executor() {
  std::call_once(blocking_started_, [this] { blocking_.emplace(1); });
  return blocking_->get_executor();
}

void Workers::join_blocking() {
  // Started or not: the flag makes sure that no first call is starting it meanwhile.
  std::call_once(blocking_started_, [] {});
  if (blocking_) blocking_->join();
}

std::optional<asio::thread_pool::executor_type> blocking_executor(
    const asio::any_io_executor& near) {
  auto& context = context_of(near);
  if (!asio::has_service<WorkersService>(context)) return std::nullopt;
  return asio::use_service<WorkersService>(context).workers->blocking_executor();
}

void enlist(asio::io_context& loop, std::shared_ptr<Workers> workers) {
  asio::make_service<WorkersService>(loop, std::move(workers));
}

}  // namespace detail

Placement::Placement(asio::any_io_executor executor, std::shared_ptr<detail::Workers> workers,
                     std::size_t loop)
    : executor_(std::move(executor)), workers_(std::move(workers)), loop_(loop) {
  if (workers_) workers_->placed[loop_].fetch_add(1, std::memory_order_relaxed);
}

Placement::Placement(Placement&& other) noexcept
    : executor_(std::move(other.executor_)),
      workers_(std::move(other.workers_)),
      loop_(other.loop_) {}

Placement& Placement::operator=(Placement&& other) noexcept {
  if (this != &other) {
    release();
    executor_ = std::move(other.executor_);
    workers_ = std::move(other.workers_);
    loop_ = other.loop_;
  }
  return *this;
}

Placement::~Placement() { release(); }

void Placement::release() noexcept {
  if (auto workers = std::move(workers_)) {
    workers->placed[loop_].fetch_sub(1, std::memory_order_relaxed);
  }
}

Placement place(const asio::any_io_executor& near) {
  auto& context = detail::context_of(near);
  if (!asio::has_service<detail::WorkersService>(context)) return Placement(near, nullptr, 0);
  auto workers = asio::use_service<detail::WorkersService>(context).workers;
  const std::size_t count = workers->loops.size();
  std::size_t start = 0;
  while (start < count && workers->loops[start] != &context) ++start;
  if (start == count) start = 0;
  std::size_t best = start;
  std::size_t fewest = workers->placed[start].load(std::memory_order_relaxed);
  for (std::size_t step = 1; step < count && fewest != 0; ++step) {
    const std::size_t loop = (start + step) % count;
    const std::size_t placed = workers->placed[loop].load(std::memory_order_relaxed);
    if (placed < fewest) {
      best = loop;
      fewest = placed;
    }
  }
  auto executor = workers->loops[best]->get_executor();
  return Placement(std::move(executor), std::move(workers), best);
}

TaskHandle spawn(Placement where, asio::awaitable<void> task) {
  auto executor = where.executor();
  return spawn(std::move(executor), holding(std::move(where), std::move(task)));
}

}  // namespace async
