/*
 * Waits for the system bus's socket file to appear by creating an inotify descriptor, watching the
 * file's parent directory for creations and moves into it, and waiting on it through an asio
 * stream_descriptor. Each wake-up drains the pending events, and names() scans them for the file's
 * name.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <async/timeout.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "dbus/bus_address.hpp"

namespace dbus {

namespace asio = boost::asio;

namespace {

// Nothing to watch: only the caller's limit ends the wait.
asio::awaitable<void> forever() {
  for (;;) co_await async::sleep(std::chrono::hours(24));
}

// Whether the events read name the file.
bool names(std::span<const char> events, const std::string& name) {
  // The condition only lets a full event header be copied; event.len covers the padded name, so
  // strnlen stops at its terminator.
  for (std::size_t at = 0; at + sizeof(inotify_event) <= events.size();) {
    inotify_event event;
    std::memcpy(&event, events.data() + at, sizeof event);
    const std::string_view named(events.data() + at + sizeof event,
                                 ::strnlen(events.data() + at + sizeof event, event.len));
    if (named == name) return true;
    at += sizeof event + event.len;
  }
  return false;
}

}  // namespace

asio::awaitable<void> until_bus_socket_made() {
  const auto file = socket_file(system_bus_address());
  if (!file) co_return co_await forever();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) co_return co_await forever();
  // The stream_descriptor owns fd from here, so every return below closes it.
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  if (::inotify_add_watch(fd, file->parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    co_return co_await forever();
  const std::string name = file->filename().string();
  for (;;) {
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    alignas(inotify_event) std::array<char, 4096> events;
    // The descriptor is non-blocking, so this reads until the queue is empty, then waits again.
    for (ssize_t n; (n = ::read(fd, events.data(), events.size())) > 0;) {
      if (names(std::span(events.data(), static_cast<std::size_t>(n)), name)) co_return;
    }
  }
}

}  // namespace dbus
