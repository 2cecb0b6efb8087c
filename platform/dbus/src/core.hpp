#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbus/error.hpp"
#include "dbus/match_rule.hpp"
#include "dbus/message.hpp"

namespace dbus::detail {

namespace asio = boost::asio;

using ReplyHandler = asio::any_completion_handler<void(Result<Message>)>;
using SignalHandler = asio::any_completion_handler<void(std::optional<Message>)>;

// The bus's rule for the changes of owner of one well-known name.
MatchRule owner_changes(std::string name);

struct SubscriptionState {
  std::vector<MatchRule> rules;
  // The well-known sender names of the rules, each with the unique name that owned it when
  // the subscription was made: only that connection's signals are routed here, and the stream
  // ends when the name changes hands.
  std::map<std::string, std::string, std::less<>> owners;
  std::deque<Message> backlog;
  std::optional<SignalHandler> waiter;
  std::uint64_t waiter_generation = 0;
  bool ended = false;
};

// The shared state of one connection. Everything in it is touched on `strand` only; the
// asynchronous operations in flight keep it alive through shared_from_this.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, DBusConnection* connection);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  const std::string& unique_name() const { return unique_name_; }
  // Ids of calls, waits, watches and timeouts; any thread may take one.
  std::uint64_t allocate_id() { return next_id_.fetch_add(1); }

  // The rest runs on the strand.
  void install();
  void shutdown();
  void start_call(std::uint64_t id, Message call, int timeout_ms, ReplyHandler handler);
  void cancel_call(std::uint64_t id);
  Status send(const Message& message);
  void add_subscription(std::shared_ptr<SubscriptionState> state);
  void remove_subscription(const std::shared_ptr<SubscriptionState>& state);
  void wait_signal(const std::shared_ptr<SubscriptionState>& state, SignalHandler handler,
                   std::uint64_t generation);
  void cancel_wait(const std::shared_ptr<SubscriptionState>& state, std::uint64_t generation);
  // The stream ends: its backlog is still handed out, then none; nothing more is routed to it.
  void end(SubscriptionState& state);
  // A signal that reached a wait cancelled at that moment: first in line again.
  void put_back(const std::shared_ptr<SubscriptionState>& state, Message message);

 private:
  struct Watch;
  struct Timeout;
  struct PendingCall {
    DBusPendingCall* pending;
    ReplyHandler handler;
  };

  // libdbus callbacks.
  static dbus_bool_t add_watch(DBusWatch* watch, void* data);
  static void remove_watch(DBusWatch* watch, void* data);
  static void toggle_watch(DBusWatch* watch, void* data);
  static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data);
  static void remove_timeout(DBusTimeout* timeout, void* data);
  static void toggle_timeout(DBusTimeout* timeout, void* data);
  static void dispatch_status_changed(DBusConnection*, DBusDispatchStatus status, void* data);
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data);
  static void reply_arrived(DBusPendingCall* pending, void* data);

  void arm(Watch& watch);
  void watch_ready(std::uint64_t id, unsigned int flags, bool from_wait);
  void arm(Timeout& timeout);
  void timeout_expired(std::uint64_t id, std::uint64_t generation);
  void schedule_dispatch();
  void dispatch();
  void check_dispatch();
  void finish_call(std::uint64_t id);
  // Every call still awaiting its reply fails with kDisconnected.
  void fail_calls(std::string_view why);
  void deliver(SubscriptionState& state, Message message);
  void owner_changed(const Message& signal);
  void complete(ReplyHandler handler, Result<Message> result);
  void complete(SignalHandler handler, std::optional<Message> message);

  asio::strand<asio::any_io_executor> strand_;
  DBusConnection* connection_;
  std::string unique_name_;
  bool closed_ = false;
  bool dispatch_posted_ = false;
  std::atomic<std::uint64_t> next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Watch>> watches_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Timeout>> timeouts_;
  std::unordered_map<std::uint64_t, PendingCall> calls_;
  std::vector<std::shared_ptr<SubscriptionState>> subscriptions_;
};

}  // namespace dbus::detail
