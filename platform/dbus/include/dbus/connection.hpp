#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus/error.hpp"
#include "dbus/match_rule.hpp"
#include "dbus/message.hpp"

namespace dbus {

namespace asio = boost::asio;

namespace detail {
class Core;
struct SubscriptionState;
}  // namespace detail

// The signals of one subscription, in arrival order. Destroying it removes its match rules
// from the bus and stops the routing on our side.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // The next signal; none once the stream has ended (the connection closed, the owner of a
  // sender name changed, or more signals queued up than a reader could ever want: 16384). One
  // reader at a time: a second concurrent wait gets none at once. A cancelled wait (a time limit, a
  // lost race) fails with operation_aborted and takes nothing: a signal that reached it at that
  // moment stays first in line for the next wait, and the stream goes on.
  asio::awaitable<std::optional<Message>> next();
  // Ends the stream from our side, as a closed connection would: the signals already queued
  // still come, then none. Any task may call it, also while another waits in next().
  void end();

 private:
  friend class Connection;
  Subscription(std::shared_ptr<detail::Core> core,
               std::shared_ptr<detail::SubscriptionState> state);
  void release();

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::SubscriptionState> state_;
};

// The bus answers its own calls (Hello, AddMatch, GetNameOwner, NameHasOwner) from memory; one
// that takes this long is hung, not busy.
inline constexpr std::chrono::milliseconds kBusDriverDeadline{5000};

// A private connection to the system bus whose I/O runs as one task on a strand of the given
// executor: every libdbus call on the connection and every libdbus callback run there, so
// the connection may be used from coroutines on any thread. Destroying the object closes the
// connection: calls in flight fail with kDisconnected, subscriptions' streams end and the I/O
// task stops.
class Connection {
  struct Key {};

 public:
  // Connects to the system bus (system_bus_address(), whatever instance of the bus listens
  // there now), its I/O on a strand of the caller's executor. Connecting and the bus's Hello
  // exchange block in libdbus, the latter at most for kBusDriverDeadline; in a runtime they run on
  // its thread for blocking calls.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> open_system();

  Connection(Key, std::shared_ptr<detail::Core> core);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The unique bus name of this connection (":1.42").
  const std::string& unique_name() const;

  // Sends a method call and waits for its reply, at most for the deadline: after it the call
  // fails with kNoReply, so that a peer that hangs never holds its caller for ever. An error
  // reply becomes an Error with the error's name and its first string argument as message.
  // Cancelling the wait abandons the call with kCancelled.
  asio::awaitable<Result<Message>> call(Message method_call, std::chrono::milliseconds deadline);

  // Sends a message without waiting for anything (a signal, a call without a reply).
  asio::awaitable<Status> send(Message message);

  // Subscribes to the signals that match any of the rules; they arrive in one stream in the
  // order they arrived on the connection. A well-known sender name in a rule stands for the
  // connection that owns the name now: signals from anyone else are dropped, and the stream
  // ends (logged) once the name changes hands or loses its owner. Fails when the bus refuses
  // a rule or such a name has no owner.
  asio::awaitable<Result<Subscription>> subscribe(std::vector<MatchRule> rules);

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace dbus
