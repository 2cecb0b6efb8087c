#include <algorithm>
#include <async/runtime.hpp>

namespace async {

namespace {

unsigned pool_size(unsigned threads) {
  return threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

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
