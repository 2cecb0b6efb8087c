/*
 * Carries out one blocking request and response with the daemon over a unix stream socket, using
 * plain POSIX calls. exchange finds the control socket from the environment and connects. It
 * writes the whole framed request, then reads the 4-byte length and exactly that many bytes,
 * checks UTF-8 and decodes. Each step's failure becomes a sentence for the user, built with
 * io_text. Socket's destructor closes the descriptor on every return path. poll, send and recv are
 * retried when a signal interrupts them, and an interrupted connect is awaited instead.
 */
#include "vemri_ipc/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

#include "text/text.hpp"
#include "vemri_ipc/frame.hpp"
#include "vemri_ipc/io_error.hpp"
#include "vemri_ipc/runtime_dir.hpp"

namespace vemri_ipc::client {
namespace {

// Owns one descriptor and closes it on destruction. A negative descriptor, as left by a failed
// socket(), is held but never closed. Copying is deleted so that the descriptor is closed exactly
// once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads errno at the moment of the call, so it must come straight after the failing call, before
// anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A connect interrupted by a signal goes on in the background; wait for it to settle instead of
// calling connect again, which would report EALREADY.
std::error_code finish_interrupted_connect(int fd) {
  // A timeout of -1 waits without limit until the socket becomes writable or reports an error.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return last_error();
  }
  // SO_ERROR holds the outcome of the background connect: 0 on success, otherwise an errno value,
  // which becomes a system error code.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return last_error();
  return err == 0 ? std::error_code{} : std::error_code(err, std::system_category());
}

std::error_code connect_to(const Socket& socket, const std::string& path) {
  // A negative descriptor means socket() failed just before, so the errno it left is reported as
  // this connection error.
  if (socket.fd() < 0) return last_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating NUL, so a path exactly as long as sun_path is refused too.
  // Since address was zero-initialized, the memcpy leaves that terminator in place; on Linux, with
  // its 108-byte sun_path, at most 107 bytes fit.
  if (path.size() >= sizeof address.sun_path) return IoError::path_too_long;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return {};
  }
  if (errno == EINTR) return finish_interrupted_connect(socket.fd());
  return last_error();
}

std::error_code write_all(const Socket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a daemon that went away must give an error, not a SIGPIPE that kills us.
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A send that accepts nothing on a non-empty buffer would loop forever, so it ends the write
    // as an error.
    if (n == 0) return IoError::write_zero;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code read_exact(const Socket& socket, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // recv returning 0 means the daemon closed the stream before the buffer was full.
    if (n == 0) return IoError::end_of_stream;
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<ControlResponse, std::string> exchange(ControlRequest request) {
  const auto path = runtime_dir::control_socket_path();
  if (!path) {
    return std::unexpected(std::string(path.error().text()) +
                           ", so the control socket cannot be located");
  }
  // SOCK_CLOEXEC keeps the descriptor out of any child process; if socket() fails, connect_to
  // reports it.
  const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (const auto ec = connect_to(socket, path->native())) {
    return std::unexpected("cannot reach vemrid at " + text::printable(path->native()) + ": " +
                           io_text(ec) + "\nis the daemon running?");
  }

  // The request is not held against the frame limit; the daemon refuses what it will not read.
  if (const auto ec = write_all(socket, frame_unchecked(bytes_of(request.encode())))) {
    return std::unexpected("cannot send the request: " + io_text(ec));
  }

  std::array<std::uint8_t, 4> length_bytes{};
  if (const auto ec = read_exact(socket, length_bytes)) {
    return std::unexpected("no answer from vemrid: " + io_text(ec));
  }
  const std::uint32_t length = decode_length(length_bytes);
  // The announced length is checked before allocating, so a bogus header cannot make the client
  // allocate up to 4 GiB.
  if (length > max_message_size) return std::unexpected("the daemon sent an oversized answer");
  std::vector<std::uint8_t> body(length);
  if (const auto ec = read_exact(socket, body)) {
    return std::unexpected("truncated answer from vemrid: " + io_text(ec));
  }
  if (!text::is_utf8(body)) return std::unexpected("the answer was not UTF-8");
  auto response = ControlResponse::decode(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // Only a malformed answer lands here; the daemon's Error record decodes as a successful
  // response.
  if (!response) return std::unexpected(std::string(response.error().text()));
  return std::move(*response);
}

}  // namespace vemri_ipc::client
