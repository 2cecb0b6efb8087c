/*
 * Speaks the client side of the SSH agent protocol over a Unix socket, blocking with a deadline.
 * open connects and returns a move-only connection that owns and closes its descriptor. exchange
 * sends a body behind a 32-bit length and reads back a 4-byte length and then the answer body,
 * both under one deadline. list_request and sign_request build request bodies, and listed_keys and
 * signature_of parse answer bodies, rejecting any with trailing bytes.
 */
#include "agent_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sshkey/wire.hpp"

namespace fault {
namespace {

// The protocol's type octets for an identities request and a sign request.
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kSignRequest = 13;
// The agent's own limit on a message body.
constexpr std::uint32_t kMaxBody = 262144;

using Clock = std::chrono::steady_clock;

// Loops over partial sends and retries EINTR. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE; an error or a zero-byte send gives false.
bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills the buffer before the deadline: the status says how it went.
Reply::Status receive_all(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline) {
  // Recomputes the milliseconds left on every pass, so one deadline covers the header and body
  // reads together. A poll timeout gives unanswered; recv returning 0 (peer closed) or an error
  // gives closed.
  while (!buffer.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Reply::Status::unanswered;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Reply::Status::unanswered;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Reply::Status::closed;
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return Reply::Status::answered;
}

}  // namespace

std::optional<AgentConnection> AgentConnection::open(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Built before the path checks so every early return closes the descriptor through the
  // destructor.
  AgentConnection connection(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = socket.native();
  // The path must leave room for the terminating NUL, which the zeroed address supplies.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Only EINTR retries the connect; any other error gives none.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return connection;
}

AgentConnection::AgentConnection(AgentConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

AgentConnection& AgentConnection::operator=(AgentConnection&& other) noexcept {
  // The old descriptor goes to other, whose destructor closes it.
  std::swap(fd_, other.fd_);
  return *this;
}

AgentConnection::~AgentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Reply AgentConnection::exchange(std::span<const std::uint8_t> body,
                                std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  Reply reply;
  sshkey::wire::Writer frame;
  frame.u32(static_cast<std::uint32_t>(body.size())).raw(body);
  // A failed send returns the default status, closed, with an empty body.
  if (!send_all(fd_, frame.bytes())) {
    reply.took = Clock::now() - start;
    return reply;
  }
  std::uint8_t header[4];
  reply.status = receive_all(fd_, header, deadline);
  if (reply.status == Reply::Status::answered) {
    const auto length = sshkey::wire::Reader(header).u32().value_or(0);
    // A length of 0 or above kMaxBody, say 300000, is not read; the raw header becomes the body so
    // parsing fails.
    if (length == 0 || length > kMaxBody) {
      // No answer a client could take: the checks find the header malformed.
      reply.body = {header, header + 4};
    } else {
      reply.body.resize(length);
      // Reads the body under the same deadline, so a partial body ends as unanswered or closed.
      reply.status = receive_all(fd_, reply.body, deadline);
    }
  }
  reply.took = Clock::now() - start;
  return reply;
}

Bytes list_request() { return {kRequestIdentities}; }

Bytes sign_request(std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> data,
                   std::uint32_t flags) {
  sshkey::wire::Writer w;
  w.u8(kSignRequest);
  // An empty vector comes back when either string cannot be written.
  if (!w.string(key_blob) || !w.string(data)) return {};
  w.u32(flags);
  return w.take();
}

// Needs type 12, a count, a blob and comment per key and nothing after; comments are dropped.
std::optional<std::vector<Bytes>> listed_keys(std::span<const std::uint8_t> body) {
  sshkey::wire::Reader r(body);
  if (r.u8() != kIdentitiesAnswer) return std::nullopt;
  const auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<Bytes> keys;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto blob = r.string();
    const auto comment = r.string();
    if (!blob || !comment) return std::nullopt;
    keys.emplace_back(blob->begin(), blob->end());
  }
  if (!r.empty()) return std::nullopt;
  return keys;
}

std::optional<Bytes> signature_of(std::span<const std::uint8_t> body) {
  sshkey::wire::Reader r(body);
  if (r.u8() != kSignResponse) return std::nullopt;
  const auto signature = r.string();
  if (!signature || !r.empty()) return std::nullopt;
  return Bytes(signature->begin(), signature->end());
}

}  // namespace fault
