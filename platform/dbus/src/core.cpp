#include "core.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <iterator>

#include "log/log.hpp"

namespace dbus::detail {

namespace {

constexpr std::string_view kTarget = "dbus";

// A reader that stops reading gets its stream ended rather than growing without bound.
constexpr std::size_t kMaxBacklog = 16384;

struct ReplyTag {
  Core* core;
  std::uint64_t id;
};

void free_reply_tag(void* data) { std::unique_ptr<ReplyTag>(static_cast<ReplyTag*>(data)); }

bool is_disconnected_signal(DBusMessage* m) {
  return dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected") &&
         dbus_message_has_path(m, DBUS_PATH_LOCAL);
}

// Only the bus itself can send as org.freedesktop.DBus: the bus puts the true sender in
// every message.
bool is_owner_change(DBusMessage* m) {
  return dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
         dbus_message_has_path(m, DBUS_PATH_DBUS) && dbus_message_has_sender(m, DBUS_SERVICE_DBUS);
}

// Whether the signal comes from the connection the rule's sender names: a unique name is
// compared by the rule itself, a well-known one through the owner it had at subscription.
bool from_sender(const SubscriptionState& state, const MatchRule& rule, const Message& signal) {
  if (rule.sender.empty() || rule.sender.starts_with(':')) return true;
  auto owner = state.owners.find(rule.sender);
  return owner != state.owners.end() && owner->second == signal.sender();
}

Result<Message> reply_result(Message reply) {
  if (reply.type() != Message::Type::Error) return reply;
  Reader r = reply.reader();
  std::string text;
  if (r.signature() == "s") text = r.read<std::string>().value_or(std::string());
  return fail(reply.error_name(), std::move(text));
}

}  // namespace

MatchRule owner_changes(std::string name) {
  return {.sender = std::string(DBUS_SERVICE_DBUS),
          .interface = std::string(DBUS_INTERFACE_DBUS),
          .member = "NameOwnerChanged",
          .path = std::string(DBUS_PATH_DBUS),
          .arg0 = std::move(name)};
}

// A watch owns a duplicate of libdbus's descriptor: the reactor keeps one registration per
// descriptor, and libdbus usually watches one socket for reading and writing separately.
struct Core::Watch {
  std::uint64_t id;
  DBusWatch* watch;
  asio::posix::stream_descriptor descriptor;
  bool read_waiting = false;
  bool write_waiting = false;
  bool poll_posted = false;
};

struct Core::Timeout {
  std::uint64_t id;
  DBusTimeout* timeout;
  asio::steady_timer timer;
  std::uint64_t generation = 0;
};

Core::Core(asio::any_io_executor executor, DBusConnection* connection)
    : strand_(asio::make_strand(std::move(executor))), connection_(connection) {
  if (const char* name = dbus_bus_get_unique_name(connection_)) unique_name_ = name;
}

// Normally shut down on the strand already; when the executor went away before it could run
// the shutdown, this is the last reference and nothing else runs on the connection.
Core::~Core() { shutdown(); }

void Core::install() {
  if (closed_) return;
  if (!dbus_connection_add_filter(connection_, &Core::filter, this, nullptr) ||
      !dbus_connection_set_watch_functions(connection_, &Core::add_watch, &Core::remove_watch,
                                           &Core::toggle_watch, this, nullptr) ||
      !dbus_connection_set_timeout_functions(connection_, &Core::add_timeout, &Core::remove_timeout,
                                             &Core::toggle_timeout, this, nullptr)) {
    shutdown();
    return;
  }
  dbus_connection_set_dispatch_status_function(connection_, &Core::dispatch_status_changed, this,
                                               nullptr);
  check_dispatch();
}

void Core::shutdown() {
  if (closed_) return;
  closed_ = true;
  dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
  dbus_connection_remove_filter(connection_, &Core::filter, this);
  fail_calls("the connection is closed");
  dbus_connection_close(connection_);
  dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
  watches_.clear();
  timeouts_.clear();
  auto subscriptions = std::move(subscriptions_);
  subscriptions_.clear();
  for (auto& s : subscriptions) end(*s);
  dbus_connection_unref(connection_);
  connection_ = nullptr;
}

// --- watches ---

dbus_bool_t Core::add_watch(DBusWatch* watch, void* data) {
  auto* core = static_cast<Core*>(data);
  const int fd = fcntl(dbus_watch_get_unix_fd(watch), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FALSE;
  std::unique_ptr<Watch> w;
  try {
    w = std::make_unique<Watch>(
        Watch{core->allocate_id(), watch, asio::posix::stream_descriptor(core->strand_, fd)});
  } catch (const std::exception&) {
    ::close(fd);
    return FALSE;
  }
  Watch& ref = *w;
  dbus_watch_set_data(watch, w.get(), nullptr);
  core->watches_.emplace(ref.id, std::move(w));
  core->arm(ref);
  return TRUE;
}

void Core::remove_watch(DBusWatch* watch, void* data) {
  auto* core = static_cast<Core*>(data);
  if (auto* w = static_cast<Watch*>(dbus_watch_get_data(watch))) {
    dbus_watch_set_data(watch, nullptr, nullptr);
    core->watches_.erase(w->id);
  }
}

void Core::toggle_watch(DBusWatch* watch, void* data) {
  auto* core = static_cast<Core*>(data);
  if (auto* w = static_cast<Watch*>(dbus_watch_get_data(watch))) core->arm(*w);
}

void Core::arm(Watch& w) {
  if (closed_ || !dbus_watch_get_enabled(w.watch)) return;
  const unsigned int flags = dbus_watch_get_flags(w.watch);
  short events = 0;
  auto wait = [&](asio::posix::descriptor_base::wait_type type, unsigned int flag, bool& waiting) {
    if (waiting) return;
    waiting = true;
    w.descriptor.async_wait(
        type, asio::bind_executor(strand_, [self = shared_from_this(), id = w.id,
                                            flag](const boost::system::error_code& ec) {
          if (ec == asio::error::operation_aborted) return;
          self->watch_ready(id, ec ? flag | DBUS_WATCH_ERROR : flag, true);
        }));
  };
  if (flags & DBUS_WATCH_READABLE) {
    events |= POLLIN;
    wait(asio::posix::descriptor_base::wait_read, DBUS_WATCH_READABLE, w.read_waiting);
  }
  if (flags & DBUS_WATCH_WRITABLE) {
    events |= POLLOUT;
    wait(asio::posix::descriptor_base::wait_write, DBUS_WATCH_WRITABLE, w.write_waiting);
  }
  // The reactor reports changes of readiness only; readiness that is already there (bytes
  // libdbus left unread, a socket that is writable) is found with a poll that does not block.
  if (w.poll_posted) return;
  pollfd p{w.descriptor.native_handle(), events, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  unsigned int ready = 0;
  if (p.revents & POLLIN) ready |= DBUS_WATCH_READABLE;
  if (p.revents & POLLOUT) ready |= DBUS_WATCH_WRITABLE;
  if (p.revents & POLLHUP) ready |= DBUS_WATCH_HANGUP;
  if (p.revents & (POLLERR | POLLNVAL)) ready |= DBUS_WATCH_ERROR;
  w.poll_posted = true;
  asio::defer(strand_, [self = shared_from_this(), id = w.id, ready] {
    self->watch_ready(id, ready, false);
  });
}

void Core::watch_ready(std::uint64_t id, unsigned int flags, bool from_wait) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  Watch& w = *it->second;
  if (!from_wait)
    w.poll_posted = false;
  else if (flags & DBUS_WATCH_READABLE)
    w.read_waiting = false;
  else if (flags & DBUS_WATCH_WRITABLE)
    w.write_waiting = false;
  if (closed_) return;
  if (dbus_watch_get_enabled(w.watch)) dbus_watch_handle(w.watch, flags);
  // Handling may have removed the watch.
  it = watches_.find(id);
  if (it != watches_.end()) arm(*it->second);
  check_dispatch();
}

// --- timeouts ---

dbus_bool_t Core::add_timeout(DBusTimeout* timeout, void* data) {
  auto* core = static_cast<Core*>(data);
  auto t = std::make_unique<Timeout>(
      Timeout{core->allocate_id(), timeout, asio::steady_timer(core->strand_)});
  Timeout& ref = *t;
  dbus_timeout_set_data(timeout, t.get(), nullptr);
  core->timeouts_.emplace(ref.id, std::move(t));
  core->arm(ref);
  return TRUE;
}

void Core::remove_timeout(DBusTimeout* timeout, void* data) {
  auto* core = static_cast<Core*>(data);
  if (auto* t = static_cast<Timeout*>(dbus_timeout_get_data(timeout))) {
    dbus_timeout_set_data(timeout, nullptr, nullptr);
    core->timeouts_.erase(t->id);
  }
}

void Core::toggle_timeout(DBusTimeout* timeout, void* data) {
  auto* core = static_cast<Core*>(data);
  if (auto* t = static_cast<Timeout*>(dbus_timeout_get_data(timeout))) core->arm(*t);
}

void Core::arm(Timeout& t) {
  const std::uint64_t generation = ++t.generation;
  t.timer.cancel();
  if (closed_ || !dbus_timeout_get_enabled(t.timeout)) return;
  t.timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(t.timeout)));
  t.timer.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this(), id = t.id, generation](const boost::system::error_code& ec) {
        if (!ec) self->timeout_expired(id, generation);
      }));
}

void Core::timeout_expired(std::uint64_t id, std::uint64_t generation) {
  auto it = timeouts_.find(id);
  if (closed_ || it == timeouts_.end() || it->second->generation != generation) return;
  dbus_timeout_handle(it->second->timeout);
  // A libdbus timeout repeats until it is removed or disabled.
  it = timeouts_.find(id);
  if (it != timeouts_.end() && it->second->generation == generation) arm(*it->second);
  check_dispatch();
}

// --- dispatching ---

void Core::dispatch_status_changed(DBusConnection*, DBusDispatchStatus status, void* data) {
  // Called from inside libdbus, possibly with its locks held: dispatch later, never here.
  if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Core*>(data)->schedule_dispatch();
}

void Core::schedule_dispatch() {
  if (closed_ || dispatch_posted_) return;
  dispatch_posted_ = true;
  // Deferred: it runs on this worker right after the current handler, waking no other.
  asio::defer(strand_, [self = shared_from_this()] { self->dispatch(); });
}

void Core::dispatch() {
  dispatch_posted_ = false;
  // A bounded batch, so that a flood of messages cannot starve the other work of the strand.
  for (int i = 0; i < 64; ++i) {
    if (closed_ || dbus_connection_dispatch(connection_) != DBUS_DISPATCH_DATA_REMAINS) return;
  }
  schedule_dispatch();
}

void Core::check_dispatch() {
  if (!closed_ && dbus_connection_get_dispatch_status(connection_) == DBUS_DISPATCH_DATA_REMAINS)
    schedule_dispatch();
}

// --- method calls ---

void Core::start_call(std::uint64_t id, Message call, int timeout_ms, ReplyHandler handler) {
  if (closed_)
    return complete(std::move(handler),
                    fail(error_name::kDisconnected, "the connection is closed"));
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(connection_, call.get(), &pending, timeout_ms))
    return complete(std::move(handler), fail(error_name::kNoMemory, "cannot send the call"));
  if (!pending)
    return complete(std::move(handler),
                    fail(error_name::kDisconnected, "the connection is closed"));
  auto tag = std::make_unique<ReplyTag>(ReplyTag{this, id});
  if (!dbus_pending_call_set_notify(pending, &Core::reply_arrived, tag.get(), &free_reply_tag)) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return complete(std::move(handler), fail(error_name::kNoMemory, "cannot await the reply"));
  }
  tag.release();  // owned by the pending call now
  calls_.emplace(id, PendingCall{pending, std::move(handler)});
  if (dbus_pending_call_get_completed(pending)) finish_call(id);
}

void Core::reply_arrived(DBusPendingCall*, void* data) {
  const auto* tag = static_cast<ReplyTag*>(data);
  tag->core->finish_call(tag->id);
}

void Core::finish_call(std::uint64_t id) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  PendingCall call = std::move(it->second);
  calls_.erase(it);
  DBusMessage* reply = dbus_pending_call_steal_reply(call.pending);
  dbus_pending_call_unref(call.pending);
  if (!reply)
    return complete(std::move(call.handler), fail(error_name::kNoReply, "no reply arrived"));
  complete(std::move(call.handler), reply_result(Message::adopt(reply)));
}

void Core::fail_calls(std::string_view why) {
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, call] : calls) {
    dbus_pending_call_cancel(call.pending);
    dbus_pending_call_unref(call.pending);
    complete(std::move(call.handler), fail(error_name::kDisconnected, std::string(why)));
  }
}

void Core::cancel_call(std::uint64_t id) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  PendingCall call = std::move(it->second);
  calls_.erase(it);
  dbus_pending_call_cancel(call.pending);
  dbus_pending_call_unref(call.pending);
  complete(std::move(call.handler), fail(error_name::kCancelled, "the call was cancelled"));
}

Status Core::send(const Message& message) {
  if (closed_) return fail(error_name::kDisconnected, "the connection is closed");
  if (!dbus_connection_send(connection_, message.get(), nullptr))
    return fail(error_name::kNoMemory, "cannot send the message");
  return {};
}

// The waiting coroutine resumes on its own executor, on this worker at once when that is
// free: the event is handed over once, not queued again on the strand first. This never runs
// inside the call that started the operation, since every operation starts from work
// scheduled on the strand.
void Core::complete(ReplyHandler handler, Result<Message> result) {
  asio::dispatch(asio::append(std::move(handler), std::move(result)));
}

// --- signals ---

DBusHandlerResult Core::filter(DBusConnection*, DBusMessage* message, void* data) {
  auto* core = static_cast<Core*>(data);
  if (is_disconnected_signal(message)) {
    // libdbus has taken the calls still awaiting a reply off its books without completing
    // them: left alone, their callers would wait for ever.
    core->fail_calls("the bus connection was lost");
    auto subscriptions = std::move(core->subscriptions_);
    core->subscriptions_.clear();
    for (auto& s : subscriptions) core->end(*s);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const Message signal = Message::share(message);
  if (is_owner_change(message)) core->owner_changed(signal);
  // Delivering may end a subscription; iterate over a copy. The bus hands a connection every
  // signal addressed to it whatever its match rules say, so the sender is checked here too.
  auto subscriptions = core->subscriptions_;
  for (auto& s : subscriptions) {
    for (const auto& rule : s->rules) {
      if (rule.matches(signal) && from_sender(*s, rule, signal)) {
        core->deliver(*s, signal);
        break;
      }
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Core::add_subscription(std::shared_ptr<SubscriptionState> state) {
  if (closed_) return end(*state);
  subscriptions_.push_back(std::move(state));
}

void Core::remove_subscription(const std::shared_ptr<SubscriptionState>& state) {
  std::erase(subscriptions_, state);
  if (!closed_) {
    // Without an error argument libdbus sends the request and does not wait for the answer.
    for (const auto& rule : state->rules)
      dbus_bus_remove_match(connection_, rule.text().c_str(), nullptr);
    for (const auto& [name, owner] : state->owners)
      dbus_bus_remove_match(connection_, owner_changes(name).text().c_str(), nullptr);
  }
  end(*state);
}

// The streams bound to the name's previous owner end: what they listened to is gone, even
// when another connection took the name over.
void Core::owner_changed(const Message& signal) {
  auto change = signal.read<std::string, std::string, std::string>();
  if (!change) return;
  const auto& [name, old_owner, new_owner] = *change;
  if (old_owner.empty()) return;
  const auto bound = [&](const std::shared_ptr<SubscriptionState>& s) {
    auto owner = s->owners.find(name);
    return owner != s->owners.end() && owner->second == old_owner;
  };
  std::vector<std::shared_ptr<SubscriptionState>> ended;
  std::ranges::copy_if(subscriptions_, std::back_inserter(ended), bound);
  if (ended.empty()) return;
  std::erase_if(subscriptions_, bound);
  logging::warn(kTarget, "bus name changed owner; its signal streams end",
                {{"name", name}, {"old_owner", old_owner}, {"new_owner", new_owner}});
  for (auto& s : ended) end(*s);
}

void Core::deliver(SubscriptionState& state, Message message) {
  if (state.ended) return;
  if (state.waiter) {
    auto waiter = std::move(*state.waiter);
    state.waiter.reset();
    return complete(std::move(waiter), std::move(message));
  }
  if (state.backlog.size() >= kMaxBacklog) {
    std::erase_if(subscriptions_, [&](const auto& s) { return s.get() == &state; });
    return end(state);
  }
  state.backlog.push_back(std::move(message));
}

void Core::end(SubscriptionState& state) {
  state.ended = true;
  if (state.waiter) {
    auto waiter = std::move(*state.waiter);
    state.waiter.reset();
    complete(std::move(waiter), std::nullopt);
  }
}

void Core::wait_signal(const std::shared_ptr<SubscriptionState>& state, SignalHandler handler,
                       std::uint64_t generation) {
  if (!state->backlog.empty()) {
    Message m = std::move(state->backlog.front());
    state->backlog.pop_front();
    return complete(std::move(handler), std::move(m));
  }
  if (state->ended || state->waiter) return complete(std::move(handler), std::nullopt);
  state->waiter = std::move(handler);
  state->waiter_generation = generation;
}

void Core::cancel_wait(const std::shared_ptr<SubscriptionState>& state, std::uint64_t generation) {
  if (!state->waiter || state->waiter_generation != generation) return;
  auto waiter = std::move(*state->waiter);
  state->waiter.reset();
  complete(std::move(waiter), std::nullopt);
}

void Core::put_back(const std::shared_ptr<SubscriptionState>& state, Message message) {
  // A waiter only waits while the backlog is empty, so handing it the signal keeps the order.
  if (state->waiter) {
    auto waiter = std::move(*state->waiter);
    state->waiter.reset();
    return complete(std::move(waiter), std::move(message));
  }
  state->backlog.push_front(std::move(message));
}

void Core::complete(SignalHandler handler, std::optional<Message> message) {
  asio::dispatch(asio::append(std::move(handler), std::move(message)));
}

}  // namespace dbus::detail
