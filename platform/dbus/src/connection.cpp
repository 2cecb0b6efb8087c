#include "dbus/connection.hpp"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>

#include "async/blocking.hpp"
#include "core.hpp"
#include "dbus/bus_address.hpp"

namespace dbus {

namespace {

constexpr std::string_view kBusName = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";

// A connection that libdbus has opened and registered with the bus; closed unless handed on.
class Opened {
 public:
  explicit Opened(DBusConnection* connection = nullptr) : connection_(connection) {}
  Opened(Opened&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Opened& operator=(Opened&&) = delete;
  ~Opened() {
    if (!connection_) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }

  DBusConnection* get() const { return connection_; }
  DBusConnection* release() { return std::exchange(connection_, nullptr); }

 private:
  DBusConnection* connection_;
};

// The bus's own answer to Hello: our unique name, which libdbus must know before any other call.
// Sent here with a deadline: libdbus's own registration waits 25 seconds for a bus that
// accepted the connection and then hangs, and a stopping daemon waits for this thread.
Result<std::string> hello(DBusConnection* connection, DBusError& error) {
  DBusMessage* call =
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!call) return fail(error_name::kNoMemory, "cannot build Hello");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      connection, call, static_cast<int>(kBusDriverDeadline.count()), &error);
  dbus_message_unref(call);
  if (!reply) return fail(error.name, error.message ? error.message : "");
  const char* name = nullptr;
  const bool read =
      dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  std::string unique = read ? name : "";
  dbus_message_unref(reply);
  if (!read) return fail(error.name, error.message ? error.message : "");
  return unique;
}

// Blocks until the bus has answered Hello, at most for the bus driver's deadline.
Result<Opened> connect_system_bus() {
  DBusError error;
  dbus_error_init(&error);
  const std::string address = without_guid(system_bus_address());
  Opened opened(dbus_connection_open_private(address.c_str(), &error));
  Result<std::string> name = fail(error_name::kDisconnected, "");
  if (opened.get()) name = hello(opened.get(), error);
  if (!opened.get() || !name || !dbus_bus_set_unique_name(opened.get(), name->c_str())) {
    Error e{error.name ? error.name : std::string(error_name::kDisconnected),
            error.message ? error.message : std::string()};
    dbus_error_free(&error);
    return std::unexpected(std::move(e));
  }
  return opened;
}

}  // namespace

// --- Connection ---

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open_system() {
  static std::once_flag threads_initialised;
  std::call_once(threads_initialised, [] { dbus_threads_init_default(); });
  const auto executor = co_await asio::this_coro::executor;
  // A bus that accepts the connection and then hangs would hold the caller's loop for libdbus's
  // whole time limit.
  auto opened = co_await async::blocking(&connect_system_bus);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  DBusConnection* connection = opened->release();
  // A lost bus must end our streams, not the process.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  auto core = std::make_shared<detail::Core>(executor, connection);
  asio::post(core->strand(), [core] { core->install(); });
  co_return std::make_shared<Connection>(Key{}, std::move(core));
}

Connection::Connection(Key, std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  asio::post(core_->strand(), [core = core_] { core->shutdown(); });
}

const std::string& Connection::unique_name() const { return core_->unique_name(); }

asio::awaitable<Result<Message>> Connection::call(Message method_call,
                                                  std::chrono::milliseconds deadline) {
  const int timeout_ms = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(deadline.count(), 1, DBUS_TIMEOUT_INFINITE - 1));
  // Not a coroutine itself: the operation is started by whoever awaits the result.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Message>)>(
      [core = core_, timeout_ms, method_call = std::move(method_call)](auto handler) mutable {
        // The id is fixed here so that a cancellation, which can only follow the start on the
        // strand, names the call.
        const std::uint64_t id = core->allocate_id();
        // Type-erasing the handler installs a cancellation state of its own on the handler's
        // slot, so the cancellation handler goes on the erased handler's slot.
        detail::ReplyHandler erased(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(core), id](asio::cancellation_type) {
            if (auto c = weak.lock()) asio::post(c->strand(), [c, id] { c->cancel_call(id); });
          });
        }
        asio::defer(core->strand(), [core, id, timeout_ms, method_call = std::move(method_call),
                                     erased = std::move(erased)]() mutable {
          core->start_call(id, std::move(method_call), timeout_ms, std::move(erased));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<Status> Connection::send(Message message) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      [core = core_, message = std::move(message)](auto handler) mutable {
        asio::defer(core->strand(),
                    [core, message = std::move(message), handler = std::move(handler)]() mutable {
                      auto sent = core->send(message);
                      asio::dispatch(asio::append(std::move(handler), std::move(sent)));
                    });
      },
      asio::use_awaitable);
}

namespace {

asio::awaitable<Result<std::string>> name_owner(Connection& connection, const std::string& name) {
  auto get = Message::method_call(kBusName, kBusPath, kBusName, "GetNameOwner");
  if (!get) co_return std::unexpected(get.error());
  if (auto s = get->append(name); !s) co_return std::unexpected(s.error());
  auto reply = co_await connection.call(std::move(*get), kBusDriverDeadline);
  if (!reply) co_return std::unexpected(reply.error());
  auto owner = reply->read<std::string>();
  if (!owner) co_return std::unexpected(owner.error());
  co_return std::move(std::get<0>(*owner));
}

}  // namespace

asio::awaitable<Result<Subscription>> Connection::subscribe(std::vector<MatchRule> rules) {
  auto state = std::make_shared<detail::SubscriptionState>();
  state->rules = std::move(rules);
  // Any client of the bus may send us a signal directly, whatever our rules say, and give it
  // any path and interface; only its sender is vouched for by the bus. A well-known sender
  // therefore stands for the one connection that owns the name now.
  for (const auto& rule : state->rules) {
    if (rule.sender.empty() || rule.sender.starts_with(':') || state->owners.contains(rule.sender))
      continue;
    auto owner = co_await name_owner(*this, rule.sender);
    if (!owner) co_return std::unexpected(owner.error());
    state->owners.emplace(rule.sender, std::move(*owner));
  }
  // Routing starts before the bus knows the rules, so that no signal it sends after accepting
  // a rule can slip past.
  Subscription subscription(core_, state);
  asio::post(core_->strand(), [core = core_, state] { core->add_subscription(state); });
  std::vector<std::string> texts;
  for (const auto& rule : state->rules) texts.push_back(rule.text());
  for (const auto& [name, owner] : state->owners)
    texts.push_back(detail::owner_changes(name).text());
  for (const auto& text : texts) {
    auto add = Message::method_call(kBusName, kBusPath, kBusName, "AddMatch");
    if (!add) co_return std::unexpected(add.error());
    if (auto s = add->append(text); !s) co_return std::unexpected(s.error());
    auto reply = co_await call(std::move(*add), kBusDriverDeadline);
    if (!reply) co_return std::unexpected(reply.error());
  }
  // A change of owner before the bus took the rule for it would go unseen: once the rule is
  // in place, the owner must still be the one the routing is bound to.
  for (const auto& [name, owner] : state->owners) {
    auto now = co_await name_owner(*this, name);
    if (!now) co_return std::unexpected(now.error());
    if (*now != owner)
      co_return fail(error_name::kOwnerChanged, name + " changed owner while subscribing");
  }
  co_return subscription;
}

// --- Subscription ---

Subscription::Subscription(std::shared_ptr<detail::Core> core,
                           std::shared_ptr<detail::SubscriptionState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!core_) return;
  auto strand = core_->strand();
  asio::post(strand, [core = std::move(core_), state = std::move(state_)] {
    core->remove_subscription(state);
  });
}

void Subscription::end() {
  if (!core_) return;
  asio::post(core_->strand(), [core = core_, state = state_] { core->end(*state); });
}

namespace {

// The next signal of one subscription, or none; takes its own references, so the Subscription
// may go away while the wait is in flight.
asio::awaitable<std::optional<Message>> wait_next(
    std::shared_ptr<detail::Core> core, std::shared_ptr<detail::SubscriptionState> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<Message>)>(
      [core = std::move(core), state = std::move(state)](auto handler) mutable {
        if (!core) return asio::post(asio::append(std::move(handler), std::optional<Message>()));
        const std::uint64_t generation = core->allocate_id();
        detail::SignalHandler erased(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(core), state, generation](asio::cancellation_type) {
            if (auto c = weak.lock())
              asio::post(c->strand(),
                         [c, state, generation] { c->cancel_wait(state, generation); });
          });
        }
        asio::defer(core->strand(),
                    [core, state, generation, erased = std::move(erased)]() mutable {
                      core->wait_signal(state, std::move(erased), generation);
                    });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<Message>> Subscription::next() {
  // Copies, not members: the Subscription may be moved or destroyed while this waits.
  auto core = core_;
  auto state = state_;
  auto message = co_await wait_next(core, state);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    if (message && core) {
      asio::post(core->strand(), [core, state, m = std::move(*message)]() mutable {
        core->put_back(state, std::move(m));
      });
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return message;
}

}  // namespace dbus
