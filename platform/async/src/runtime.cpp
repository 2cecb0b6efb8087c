#include <sched.h>

#include <algorithm>
#include <async/runtime.hpp>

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

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(pool_size(threads))), work_(context_.get_executor()) {
  threads = pool_size(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace async
