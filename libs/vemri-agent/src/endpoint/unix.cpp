#include "vemri_agent/endpoint/unix.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <optional>
#include <system_error>

#include "log/log.hpp"
#include "text/text.hpp"

namespace vemri_agent::endpoint::unix {

namespace {

namespace asio = boost::asio;
using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;

constexpr std::string_view kLogTarget = "vemri_agent::endpoint::unix";

// How long the probe of an existing socket may wait for a listener whose queue is full.
constexpr ::timeval kProbeWait{2, 0};

// The pause before accepting again after a failure that passes on its own.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

enum class Probe { Listening, Dead };

// A blocking connection attempt to whatever is at the path. A listener whose backlog is full
// makes the attempt time out; something is listening there all the same, so its socket must
// not be taken away.
Probe probe(const std::filesystem::path& path) {
  ::sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& native = path.native();
  if (native.size() >= sizeof(address.sun_path)) return Probe::Dead;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::Dead;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kProbeWait, sizeof(kProbeWait));
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  const bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return listening ? Probe::Listening : Probe::Dead;
}

// Accept failures that pass on their own: the process or the system is out of descriptors or
// memory for a while (many clients, some of them through forwarded agents), or the peer left
// first. Any other failure is the listener's own.
bool passes(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN: return true;
    default: return false;
  }
}

// The next connection as a socket of `loop`. The first socket of a loop brings up the loop's
// reactor, which takes descriptors of its own, and with none left Asio throws: the same passing
// failure as an accept that finds no descriptor for the connection. So the socket is made here,
// before the accept starts; Asio's accept that makes it itself would throw while the operation
// starts, out of the listener loop's run() rather than into this coroutine.
asio::awaitable<std::expected<AgentStream, boost::system::error_code>> accept_onto(
    asio::local::stream_protocol::acceptor& listener, const asio::any_io_executor& loop) {
  std::optional<AgentStream> socket;
  try {
    socket.emplace(loop);
  } catch (const boost::system::system_error& failure) {
    co_return std::unexpected(failure.code());
  }
  auto [error] = co_await listener.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(error);
  co_return std::move(*socket);
}

bool exists_following_links(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string describe_peer(std::uint32_t uid, std::optional<::pid_t> pid) {
  std::string text = "uid=" + std::to_string(uid);
  if (pid) text += " pid=" + std::to_string(*pid);
  return text;
}

UnixSocketEndpoint::SocketFile::~SocketFile() {
  if (!owned_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

UnixSocketEndpoint::SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

Result<UnixSocketEndpoint> UnixSocketEndpoint::bind(asio::any_io_executor executor,
                                                    std::filesystem::path path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::protocol("cannot create socket dir"));
    if (::chmod(parent.c_str(), 0700) != 0) {
      return fail(Error::protocol("cannot restrict socket dir permissions"));
    }
  }

  if (exists_following_links(path)) {
    if (probe(path) == Probe::Listening) {
      return fail(Error::protocol("another vemrid is already listening"));
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Error::protocol("cannot remove stale socket"));
  }

  const auto& native = path.native();
  if (native.size() > kMaxPathLength) {
    logging::error(
        kLogTarget, "agent socket path is too long for a unix socket",
        {{"path", text::to_utf8_lossy(native)}, {"len", native.size()}, {"max", kMaxPathLength}});
    return fail(Error::protocol("agent socket path is too long"));
  }

  asio::local::stream_protocol::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(asio::local::stream_protocol(), ec);
  if (!ec) listener.bind(asio::local::stream_protocol::endpoint(native), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logging::error(kLogTarget, "cannot bind agent socket",
                   {{"path", text::to_utf8_lossy(native)}, {"error", ec.message()}});
    return fail(Error::protocol("cannot bind agent socket"));
  }
  // From here on the socket file is ours; a failure to restrict it still leaves it on disk.
  if (::chmod(path.c_str(), 0600) != 0) {
    listener.close(ec);
    return fail(Error::protocol("cannot restrict socket permissions"));
  }
  SocketFile file(std::move(path));
  return UnixSocketEndpoint(std::move(file), std::move(listener),
                            static_cast<std::uint32_t>(::getuid()));
}

asio::awaitable<Result<Accepted>> UnixSocketEndpoint::accept(asio::any_io_executor loop) {
  boost::system::error_code retrying;  // the passing failure being waited out, if any
  for (;;) {
    auto socket = co_await accept_onto(listener_, loop);
    if (!socket) {
      const auto& ec = socket.error();
      if (!passes(ec)) co_return fail(Error::protocol("agent socket accept failed"));
      // Once at WARN while the same failure lasts: it recurs after every pause.
      const logging::Level level = ec == retrying ? logging::Level::Debug : logging::Level::Warn;
      logging::event(level, kLogTarget, "agent socket accept failed; retrying",
                     {{"error", ec.message()}, {"path", advertised_address()}});
      retrying = ec;
      asio::steady_timer pause(listener_.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }

    ::ucred credentials{};
    ::socklen_t length = sizeof(credentials);
    if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
        0) {
      logging::debug(kLogTarget, "refused agent connection: cannot read peer credentials",
                     {{"error", std::system_category().message(errno)}});
      continue;  // the socket closes as it goes out of scope
    }
    if (credentials.uid != uid_) {
      logging::warn(kLogTarget, "refused agent connection from another user",
                    {{"peer_uid", credentials.uid}});
      continue;
    }
    const auto pid = credentials.pid > 0 ? std::optional<::pid_t>(credentials.pid) : std::nullopt;
    co_return Accepted{std::make_unique<AgentStream>(std::move(*socket)),
                       describe_peer(credentials.uid, pid)};
  }
}

std::string UnixSocketEndpoint::advertised_address() const {
  return text::to_utf8_lossy(file_.path().native());
}

}  // namespace vemri_agent::endpoint::unix
