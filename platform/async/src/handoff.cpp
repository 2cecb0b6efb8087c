/*
 * Relays a caller's cancellation to work that runs on another executor, where that work's own
 * signal lives.
 */
#include <async/detail/handoff.hpp>
#include <boost/asio/post.hpp>

namespace async::detail {

void forward_cancellation(asio::cancellation_slot caller, asio::any_io_executor there,
                          std::shared_ptr<Forwarding> forwarding) {
  if (!caller.is_connected()) return;
  caller.assign(
      [there = std::move(there), forwarding = std::move(forwarding)](asio::cancellation_type type) {
        // The emit runs on `there` rather than in the caller's handler, and it is skipped once
        // finished is set.
        asio::post(there, [forwarding, type] {
          if (!forwarding->finished) forwarding->signal.emit(type);
        });
      });
}

}  // namespace async::detail
