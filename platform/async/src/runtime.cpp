#include <sched.h>

#include <algorithm>
#include <async/detail/handoff.hpp>
#include <async/detail/workers.hpp>
#include <async/runtime.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <system_error>
#include <thread>

namespace async {

namespace {

unsigned pool_size(unsigned threads) { return threads != 0 ? threads : available_processors(); }

asio::awaitable<void> renew(std::shared_ptr<detail::Workers> workers) {
  workers->renew();
  co_return;
}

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

// One worker's loop and the thread that runs it. Run by one thread at a time, which the
// concurrency hint tells the scheduler.
class Runtime::Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1), work_(get_executor()) {
    // A loop's first timer or socket brings up its reactor, which takes descriptors of its own
    // and keeps them while the loop lives: taken now, while they are plenty, never by the first
    // socket of a burst of clients that has used them up. Without descriptors to spare now, that
    // first timer or socket brings it up later.
    try {
      const asio::steady_timer first(*this);
    } catch (const boost::system::system_error&) {
    }
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void finish() {
    work_.reset();
    stop();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Goes on on a new thread; what is queued meanwhile waits for it. Left on its thread when no
  // new one can be started (std::system_error).
  void hand_over() {
    std::promise<void> turn;
    std::thread next([this, mine = turn.get_future()] {
      mine.wait();
      run();
    });
    stop();
    join();
    restart();
    thread_ = std::move(next);
    turn.set_value();
  }

  // Destroys what is still queued (unfinished tasks among it). Every loop of the runtime does
  // this before any is destroyed: a task being destroyed here may let go of a timer or a socket
  // of another loop, whose services must still be there.
  using asio::execution_context::shutdown;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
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
  try {
    for (auto& loop : loops_) loop->start();
  } catch (...) {
    stop();
    throw;
  }
  workers_->attach(this);
}

Runtime::~Runtime() { stop(); }

void Runtime::renew() {
  for (auto& loop : loops_) {
    try {
      loop->hand_over();
    } catch (const std::system_error&) {
      // No thread to spare now: the old one goes on.
    }
  }
}

void Runtime::stop() {
  // A renewal under way ends first; none starts after.
  workers_->attach(nullptr);
  for (auto& loop : loops_) loop->finish();
  for (auto& loop : loops_) loop->join();
  // A blocking call that returns now hands its result to a loop that no longer runs, where
  // it is destroyed below with everything else still queued.
  workers_->join_blocking();
  for (auto& loop : loops_) loop->shutdown();
}

asio::any_io_executor Runtime::executor() { return loops_.front()->get_executor(); }

asio::awaitable<void> renew_workers() {
  const auto near = co_await asio::this_coro::executor;
  auto workers = detail::workers_of(near);
  if (!workers) co_return;
  // The renewal joins the workers' threads: never on one of them.
  const auto pool = detail::blocking_executor(near);
  if (!pool) co_return;
  co_await asio::co_spawn(*pool, renew(std::move(workers)), detail::uncancellable());
}

}  // namespace async
