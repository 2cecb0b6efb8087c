#include <sched.h>

#include <algorithm>
#include <async/detail/workers.hpp>
#include <async/runtime.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace async {

namespace {

unsigned pool_size(unsigned threads) { return threads != 0 ? threads : available_processors(); }

}  // namespace

unsigned available_processors() {
  // hardware_concurrency counts every processor of the machine, also those the process was
  // barred from; workers beyond the affinity set would only take turns on the same ones.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  // A machine with more processors than a cpu_set_t holds.
  return std::max(1u, std::thread::hardware_concurrency());
}

// One worker's loop. Run by one thread only, which the concurrency hint tells the scheduler.
class Runtime::Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1), work_(get_executor()) {}

  void finish() {
    work_.reset();
    stop();
  }

  // Destroys what is still queued (unfinished tasks among it). Every loop of the runtime does
  // this before any is destroyed: a task being destroyed here may let go of a timer or a socket
  // of another loop, whose services must still be there.
  using asio::execution_context::shutdown;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

Runtime::Runtime(unsigned threads) {
  threads = pool_size(threads);
  std::vector<asio::io_context*> loops;
  loops_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    loops.push_back(loops_.back().get());
  }
  workers_ = std::make_shared<detail::Workers>(std::move(loops));
  for (auto& loop : loops_) detail::enlist(*loop, workers_);
  threads_.reserve(threads);
  try {
    for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  for (auto& loop : loops_) loop->finish();
  for (auto& thread : threads_) thread.join();
  // A blocking call that returns now hands its result to a loop that no longer runs, where
  // it is destroyed below with everything else still queued.
  workers_->join_blocking();
  for (auto& loop : loops_) loop->shutdown();
}

asio::any_io_executor Runtime::executor() { return loops_.front()->get_executor(); }

}  // namespace async
