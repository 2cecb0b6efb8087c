/*
 * Spreads tasks over a runtime's loops by counting, per loop, the live Placements on it. Each
 * Placement counts from construction until it is released, and a moved-from one no longer counts.
 * spawn keeps the Placement in the task's frame, so the count drops when the task ends.
 */
#include <async/placement.hpp>
#include <utility>

namespace async {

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

Placement place(const asio::any_io_executor& near, std::size_t lead) {
  auto workers = detail::workers_of(near);
  if (!workers) return Placement(near, nullptr, 0);
  const auto* context = &near.context();
  const std::size_t count = workers->loops.size();
  std::size_t start = 0;
  while (start < count && workers->loops[start] != context) ++start;
  // An executor on none of the loops starts the search at loop 0.
  if (start == count) start = 0;
  std::size_t best = start;
  const std::size_t own = workers->placed[start].load(std::memory_order_relaxed);
  // The home loop is favoured by lead: another loop wins only with fewer than own - lead placed.
  // For example, with own 5 and lead 2, a loop needs 2 or fewer.
  std::size_t fewest = own > lead ? own - lead : 0;
  // The search stops early once some loop has none placed, or at once when own is at most lead.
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
