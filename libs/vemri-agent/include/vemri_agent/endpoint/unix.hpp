#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vemri_agent/endpoint/endpoint.hpp"
#include "vemri_core/error.hpp"

namespace vemri_agent::endpoint::unix {

// The longest socket path accepted, in bytes; shorter than the kernel's limit on purpose.
inline constexpr std::size_t kMaxPathLength = 100;

// A listening unix-domain stream socket in an owner-only directory, accepting connections from
// the daemon's own real user id only. The socket file is removed when the endpoint is dropped.
class UnixSocketEndpoint {
 public:
  // Creates the parent directory and restricts it to 0700, clears a stale socket (refusing to
  // start beside a live listener), binds and restricts the socket to 0600. Every failure is a
  // protocol error. The listener is registered with the executor's runtime.
  static vemri_core::Result<UnixSocketEndpoint> bind(boost::asio::any_io_executor executor,
                                                     std::filesystem::path path);

  // The next connection of the daemon's own user, accepted as a socket of `loop`, so that its
  // reads and writes complete where the task serving it runs; connections of other users are
  // closed unread (and logged) while this keeps waiting. Fails only when the listener fails.
  boost::asio::awaitable<vemri_core::Result<Accepted>> accept(boost::asio::any_io_executor loop);

  // The socket path as display text (ill-formed UTF-8 shown as U+FFFD); for the agent socket
  // the value announced for SSH_AUTH_SOCK.
  std::string advertised_address() const;

  const std::filesystem::path& path() const { return file_.path(); }
  std::uint32_t uid() const { return uid_; }

 private:
  // Removes the socket file when it goes (silently when that fails); moves with the endpoint.
  class SocketFile {
   public:
    explicit SocketFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~SocketFile();
    SocketFile(SocketFile&& other) noexcept;
    SocketFile& operator=(SocketFile&&) = delete;
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_;
    bool owned_ = true;
  };

  UnixSocketEndpoint(SocketFile file, boost::asio::local::stream_protocol::acceptor listener,
                     std::uint32_t uid)
      : file_(std::move(file)), listener_(std::move(listener)), uid_(uid) {}

  SocketFile file_;  // declared first, so the listener closes before the file goes
  boost::asio::local::stream_protocol::acceptor listener_;
  std::uint32_t uid_;
};

static_assert(AgentEndpoint<UnixSocketEndpoint>);

// "uid=" and the user id, then " pid=" and the process id when the credentials carry one.
std::string describe_peer(std::uint32_t uid, std::optional<::pid_t> pid);

}  // namespace vemri_agent::endpoint::unix
