#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

// An SSH client's side of the agent protocol, blocking, with a deadline on every answer.
namespace fault {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignResponse = 14;

// What became of one request.
struct Reply {
  enum class Status {
    answered,    // a whole answer came
    closed,      // nobody listens, or the agent closed the connection first
    unanswered,  // the deadline passed first
  };
  Status status = Status::closed;
  Bytes body;  // the answer's body (type octet first) when answered
  std::chrono::steady_clock::duration took{};
};

// One connection to the agent socket.
class AgentConnection {
 public:
  // None when nothing accepts on the socket.
  static std::optional<AgentConnection> open(const std::filesystem::path& socket);
  AgentConnection(AgentConnection&& other) noexcept;
  AgentConnection& operator=(AgentConnection&& other) noexcept;
  ~AgentConnection();

  // Writes the request's frame and waits at most `limit` for the answer's.
  Reply exchange(std::span<const std::uint8_t> body, std::chrono::milliseconds limit);

 private:
  explicit AgentConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

Bytes list_request();
Bytes sign_request(std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> data,
                   std::uint32_t flags);
// The key blobs of an identities answer; none when it is not one or is malformed.
std::optional<std::vector<Bytes>> listed_keys(std::span<const std::uint8_t> body);
// The signature blob of a sign response; none when it is not one or is malformed.
std::optional<Bytes> signature_of(std::span<const std::uint8_t> body);

}  // namespace fault
