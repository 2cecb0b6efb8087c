/*
 * Tests vemri_ipc::client::exchange against a fake daemon on a Unix stream socket at
 * XDG_RUNTIME_DIR/vemri/control.sock, with XDG_RUNTIME_DIR pointed at a temporary directory. serve
 * binds and listens, then starts a thread that accepts one connection, reads one length-prefixed
 * request into received_, writes the raw answer bytes and closes. failure runs exchange, expects
 * an error and joins that thread. The socket must be bound before exchange is called, and the
 * thread must be joined before received_ is read, which is why each test joins before checking it.
 */
#include "vemri_ipc/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using vemri_ipc::ControlRequest;
using vemri_ipc::ControlResponse;
using vemri_ipc::client::exchange;
using namespace std::string_literals;

// Encodes n as four big-endian bytes for a frame header; 13 gives the bytes 0, 0, 0, 13.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Loops because read may return fewer bytes than asked; an end of stream (0) or an error
// (negative) before size bytes arrive gives false.
bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A control socket in a temporary XDG_RUNTIME_DIR; the previous value comes back afterwards.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket lives in a vemri subdirectory, so bind would fail without it.
    std::filesystem::create_directory(dir_ / "vemri");
    runtime_dir_.set(dir_);
  }
  void TearDown() override {
    // A std::thread that is still joinable when destroyed ends the program, so the server is
    // joined before the fixture goes.
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string socket_path() const { return (dir_ / "vemri" / "control.sock").native(); }

  // Binds the control socket; listens when asked.
  void bind_socket(bool listen) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without listen, connecting is refused, which SocketNobodyListensOnIsRefused relies on.
    if (listen) {
      ASSERT_EQ(::listen(listener_, 1), 0);
    }
  }

  // A daemon for one connection: it reads the request frame whole, sends `answer` and closes.
  void serve(std::string answer) {
    bind_socket(true);
    server_ = std::thread([this, answer = std::move(answer)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char header[4];
      if (read_exact(fd, header, 4)) {
        // The unsigned char casts keep bytes above 0x7f from sign-extending into the high bits.
        const auto length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(header[3])};
        std::string body(length, '\0');
        // received_ is set only when the whole body arrived, so it stays empty on a short request.
        if (read_exact(fd, body.data(), length)) received_ = body;
      }
      // The answer is sent even if the request was not read whole; MSG_NOSIGNAL turns a hung-up
      // client into an error instead of SIGPIPE.
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  // Defaults to a Status request; returns the error text, or an empty string after the failed
  // expectation when exchange unexpectedly succeeds.
  std::string failure(ControlRequest request = {ControlRequest::Status{}}) {
    auto result = exchange(std::move(request));
    EXPECT_FALSE(result);
    if (server_.joinable()) server_.join();
    return result ? std::string() : result.error();
  }

  test_support::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR"};
  test_support::TempDir temp_{"vemri-ipc-client"};
  // A reference into temp_, so it must stay declared after temp_, which is initialised first.
  const std::filesystem::path& dir_ = temp_.path();
  int listener_ = -1;
  std::thread server_;
  std::string received_;
};

TEST_F(ExchangeTest, UnsetRuntimeDirCannotLocateTheSocket) {
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(failure(), "XDG_RUNTIME_DIR is not set, so the control socket cannot be located");
  // An empty value counts as unset.
  setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(failure(), "XDG_RUNTIME_DIR is not set, so the control socket cannot be located");
}

TEST_F(ExchangeTest, NoSocketFileNamesThePathAndTheSystemError) {
  // No server was started, so the socket file does not exist.
  EXPECT_EQ(failure(), "cannot reach vemrid at " + socket_path() +
                           ": No such file or directory (os error 2)\nis the daemon running?");
}

TEST_F(ExchangeTest, SocketNobodyListensOnIsRefused) {
  bind_socket(false);
  EXPECT_EQ(failure(), "cannot reach vemrid at " + socket_path() +
                           ": Connection refused (os error 111)\nis the daemon running?");
}

TEST_F(ExchangeTest, PathTooLongForTheSocketAddress) {
  // A 120-byte directory name makes the full path longer than sun_path can hold.
  const std::string long_dir = (dir_ / std::string(120, 'd')).native();
  setenv("XDG_RUNTIME_DIR", long_dir.c_str(), 1);
  EXPECT_EQ(failure(), "cannot reach vemrid at " + long_dir +
                           "/vemri/control.sock: the socket path is too long for a unix socket "
                           "address\nis the daemon running?");
}

TEST_F(ExchangeTest, PathThatIsNotUtf8IsShownWithReplacements) {
  // 0xff is not valid UTF-8; the message shows the replacement sequence in its place, and because
  // that directory does not exist the connect fails.
  setenv("XDG_RUNTIME_DIR", (dir_.native() + "/\xff").c_str(), 1);
  EXPECT_EQ(failure(), "cannot reach vemrid at " + dir_.native() +
                           "/\xEF\xBF\xBD/vemri/control.sock: No such file or directory (os "
                           "error 2)\nis the daemon running?");
}

TEST_F(ExchangeTest, MisbehavingDaemonsGiveTheirTexts) {
  struct Case {
    std::string answer;
    std::string_view text;
  } cases[] = {
      {"", "no answer from vemrid: unexpected end of stream"},
      {"\0\0"s, "no answer from vemrid: unexpected end of stream"},
      {be32(1'048'577) + "error\nx", "the daemon sent an oversized answer"},
      {be32(10) + "keys", "truncated answer from vemrid: unexpected end of stream"},
      {be32(5) + "ke\xffys", "the answer was not UTF-8"},
      {be32(0), "unknown control response"},
      {be32(6) + "status", "status has no body"},
  };
  for (const auto& c : cases) {
    serve(c.answer);
    EXPECT_EQ(failure(), c.text);
    ::close(listener_);
    listener_ = -1;
    std::filesystem::remove(socket_path());
  }
}

TEST_F(ExchangeTest, DaemonThatHangsUpOnALargeRequestFailsTheSend) {
  bind_socket(true);
  // The request is far larger than the socket buffers, so the client is still writing when the
  // daemon hangs up; the write must fail with an error rather than a signal.
  server_ = std::thread([this] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  });
  // The daemon accepts and closes without reading; whether the client sees a broken pipe or a
  // reset depends on timing, so both are accepted.
  const std::string text = failure({ControlRequest::GetPub{std::string(4'000'000, 'n')}});
  EXPECT_TRUE(text == "cannot send the request: Broken pipe (os error 32)" ||
              text == "cannot send the request: Connection reset by peer (os error 104)")
      << text;
}

TEST_F(ExchangeTest, SendsOneFrameAndReturnsTheResponse) {
  const ControlResponse key{ControlResponse::PubKey{"ssh-ed25519 AAAA work"}};
  serve(be32(static_cast<std::uint32_t>(key.encode().size())) + key.encode());
  const auto result = exchange({ControlRequest::GetPub{"work\tkey"}});
  server_.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, key);
  // The tab in the name arrives escaped as backslash-t inside the frame.
  EXPECT_EQ(received_, "getpub\nwork\\tkey");
}

TEST_F(ExchangeTest, ErrorRecordIsAResponseNotAFailure) {
  // 13 is the byte count of the body: error, a newline and refused are 5 + 1 + 7.
  serve(be32(13) + "error\nrefused");
  const auto result = exchange({ControlRequest::Keys{}});
  server_.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (ControlResponse{ControlResponse::Error{"refused"}}));
  EXPECT_EQ(received_, "keys");
}

TEST_F(ExchangeTest, AnswerOfExactlyTheLimitIsRead) {
  // The 7 bytes of pubkey and newline plus 1'048'569 k make exactly 1'048'576; the reply kind need
  // not match the Status request for exchange to return it.
  const std::string body = "pubkey\n" + std::string(1'048'576 - 7, 'k');
  serve(be32(1'048'576) + body);
  const auto result = exchange({ControlRequest::Status{}});
  server_.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::get<ControlResponse::PubKey>(result->value).line.size(), 1'048'569u);
}

}  // namespace
