#include "vemrid/connection_memory.hpp"

#include <malloc.h>

namespace vemrid {

ConnectionMemory::Share ConnectionMemory::enter() {
  const std::size_t live = live_.fetch_add(1) + 1;
  std::size_t peak = peak_.load();
  while (peak < live && !peak_.compare_exchange_weak(peak, live)) {
  }
  return Share(shared_from_this());
}

void ConnectionMemory::leave() {
  if (live_.fetch_sub(1) == 1 && peak_.exchange(0) >= kBurst) malloc_trim(0);
}

}  // namespace vemrid
