/*
 * Tests UnixSocketEndpoint against real unix sockets in a temporary directory. Binding is checked
 * for the socket dir's and socket's modes, creation of missing directories, replacement of paths
 * nothing listens on, refusal beside a live listener, the path length limit and errors that name
 * their step. Accepting is checked for the loop it hands the stream to, retrying while descriptors
 * run out, stopping when the listener itself fails, and refusing another user's connection. The
 * Endpoint fixture owns the io_context that binds and accepts, the temporary directory and a log
 * capture that tests read for the events' messages, levels and fields.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "run.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_agent/endpoint/unix.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vemri_agent::endpoint::Accepted;
using vemri_agent::endpoint::AgentStream;
using vemri_agent::endpoint::unix::describe_peer;
using vemri_agent::endpoint::unix::UnixSocketEndpoint;
using vemri_agent::testing::run;
using vemri_core::Error;

::mode_t mode_of(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a socket with
  // mode 0600 compares equal to 0600u.
  return st.st_mode & 07777;
}

// A raw unix socket bound at path; listening or not.
int raw_socket_at(const fs::path& path, bool listen) {
  // Built without an endpoint around it, so a test can leave a socket file that nothing listens on
  // (listen false, or closed later) or a listener the endpoint does not own.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed first and at most sizeof(sun_path) - 1 bytes are copied, so the last
  // byte stays a terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)), 0);
  if (listen) {
    // A backlog of 0 keeps the queue as short as the kernel allows, so the full-queue test fills
    // it within few connects.
    EXPECT_EQ(::listen(fd, 0), 0);
  }
  return fd;
}

// Connects to path from this process; true when the connection was made.
bool can_connect(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // True only when something listens at the path; a missing or refused socket gives false, and the
  // descriptor is closed either way.
  const bool ok = ::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

class Endpoint : public ::testing::Test {
 protected:
  vemri_core::Result<UnixSocketEndpoint> bind(fs::path path) {
    // Binds on io_'s executor, the same loop the tests later run to accept.
    return UnixSocketEndpoint::bind(io_.get_executor(), std::move(path));
  }
  // Connects to the endpoint and accepts that connection.
  Accepted connect_and_accept(UnixSocketEndpoint& endpoint) {
    AgentStream client(io_);
    // The synchronous connect completes against the listen queue, so the connection waits there
    // until accept runs on io_.
    client.connect(asio::local::stream_protocol::endpoint(endpoint.path().native()));
    auto accepted = run(io_, endpoint.accept(io_.get_executor()));
    EXPECT_TRUE(accepted.has_value());
    return std::move(*accepted);
  }

  asio::io_context io_;
  test_support::TempDir dir_;
  logging::Capture log_;
};

TEST_F(Endpoint, BindsOwnerOnlyAndAcceptsItsOwnUser) {
  // The directory exists beforehand at 0755, so the 0700 checked after bind shows that bind
  // narrows an existing socket dir, not only one it creates.
  const auto socket_dir = dir_.path() / "run" / "vemri";
  fs::create_directories(socket_dir);
  ::chmod(socket_dir.c_str(), 0755);
  auto endpoint = bind(socket_dir / "agent.sock");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().display();
  EXPECT_EQ(mode_of(socket_dir), 0700u);
  EXPECT_EQ(mode_of(socket_dir / "agent.sock"), 0600u);
  EXPECT_TRUE(fs::is_socket(socket_dir / "agent.sock"));
  EXPECT_EQ(endpoint->advertised_address(), (socket_dir / "agent.sock").string());
  EXPECT_EQ(endpoint->uid(), ::getuid());

  auto accepted = connect_and_accept(*endpoint);
  EXPECT_NE(accepted.stream, nullptr);
  // The peer is this very process, so its uid and pid are the test's own.
  EXPECT_EQ(accepted.peer, describe_peer(::getuid(), ::getpid()));
}

// A connection accepted for another loop is a socket of that loop: served there alone, it
// reads what the client wrote before the accept, and its replies reach the client.
TEST_F(Endpoint, AcceptsOntoTheLoopItIsGiven) {
  auto endpoint = bind(dir_.path() / "agent.sock");
  ASSERT_TRUE(endpoint.has_value());
  // Never run during the accept: only io_ drives it, so the stream's context below comes from the
  // executor passed to accept.
  asio::io_context served_on;
  AgentStream client(io_);
  client.connect(asio::local::stream_protocol::endpoint(endpoint->path().native()));
  // Sent before the accept, so the bytes wait in the socket's buffer; the echo below shows they
  // travel with the accepted descriptor.
  asio::write(client, asio::buffer(std::string_view("ping")));
  auto accepted = run(io_, endpoint->accept(served_on.get_executor()));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(&accepted->stream->get_executor().context(), &served_on);

  auto echo = [](AgentStream& stream) -> asio::awaitable<std::string> {
    std::string got(4, '\0');
    co_await asio::async_read(stream, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(got), asio::use_awaitable);
    co_return got;
  };
  // Run on served_on alone: a stream tied to io_ would never complete its read here.
  EXPECT_EQ(run(served_on, echo(*accepted->stream)), "ping");
  std::string back(4, '\0');
  asio::read(client, asio::buffer(back));
  EXPECT_EQ(back, "ping");
}

TEST_F(Endpoint, CreatesMissingDirectoriesAndRestrictsOnlyTheSocketDir) {
  const auto socket_dir = dir_.path() / "new" / "vemri";
  // With umask 022 the intermediate directory is created 0755, so the check on "new" shows that
  // only the socket dir is narrowed to 0700; the old umask is restored right after bind.
  const auto old_umask = ::umask(022);
  auto endpoint = bind(socket_dir / "agent.sock");
  ::umask(old_umask);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(mode_of(socket_dir), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "new"), 0755u);
}

TEST(PeerText, NamesUserAndProcess) {
  // Without a pid, only the uid is named.
  EXPECT_EQ(describe_peer(1000, 4242), "uid=1000 pid=4242");
  EXPECT_EQ(describe_peer(1000, std::nullopt), "uid=1000");
}

TEST_F(Endpoint, RefusesToStartBesideALiveDaemon) {
  const auto path = dir_.path() / "agent.sock";
  auto first = bind(path);
  ASSERT_TRUE(first.has_value());
  // The probe's connection is queued on the first endpoint; it is the first one accepted.
  EXPECT_EQ(bind(path).error(), Error::protocol("another vemrid is already listening"));
  EXPECT_TRUE(fs::is_socket(path));
  // Takes the probe's queued connection first, so the connect_and_accept after it is served with a
  // connection of its own.
  EXPECT_TRUE(run(io_, first->accept(io_.get_executor())).has_value());
  connect_and_accept(*first);
}

TEST_F(Endpoint, ALiveListenerWithAFullQueueCountsAsLive) {
  const auto path = dir_.path() / "agent.sock";
  const int listener = raw_socket_at(path, true);
  std::vector<int> queued;
  for (;;) {  // fill the listener's queue
    // Non-blocking, so a connect to the full queue fails at once instead of waiting; that last
    // descriptor is still kept so it is closed at the end.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) break;
  }
  // Even though a probe connect could not get through, a listener is there, so bind must refuse
  // and leave the path in place.
  EXPECT_EQ(bind(path).error(), Error::protocol("another vemrid is already listening"));
  EXPECT_TRUE(fs::is_socket(path));
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

TEST_F(Endpoint, ReplacesWhatNothingListensOn) {
  // Each case leaves something at the path that nothing listens on, which bind must remove and
  // replace with its own socket.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"socket of a killed daemon", [](const fs::path& p) { ::close(raw_socket_at(p, false)); }},
      {"bound but closed listener", [](const fs::path& p) { ::close(raw_socket_at(p, true)); }},
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "junk"; }},
      {"link to a regular file",
       [this](const fs::path& p) {
         std::ofstream(dir_.path() / "target") << "x";
         fs::create_symlink(dir_.path() / "target", p);
       }},
  };
  // Every case reuses the same path; the inner scope drops the endpoint, which removes its socket,
  // so the next case starts from an empty path.
  for (const auto& c : cases) {
    const auto path = dir_.path() / "agent.sock";
    c.make(path);
    {
      auto endpoint = bind(path);
      ASSERT_TRUE(endpoint.has_value()) << c.what << ": " << endpoint.error().display();
      // symlink_status tells a socket put in the link's place from a link that still points at a
      // socket.
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(path))) << c.what;
      EXPECT_TRUE(can_connect(path)) << c.what;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.what;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "target"));  // only the link itself was removed
}

TEST_F(Endpoint, DanglingLinkCountsAsNothingAndBlocksTheBind) {
  const auto path = dir_.path() / "agent.sock";
  // The link points at nothing, so it is not taken for a stale socket and stays; bind on a path
  // held by a link then fails.
  fs::create_symlink(dir_.path() / "nowhere", path);
  EXPECT_EQ(bind(path).error(), Error::protocol("cannot bind agent socket"));
  ASSERT_EQ(log_.count("cannot bind agent socket"), 1u);
  const auto event = log_.find("cannot bind agent socket").front();
  EXPECT_EQ(event.level, logging::Level::Error);
  EXPECT_EQ(*event.field("path"), path.string());
  EXPECT_NE(event.field("error"), nullptr);
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(Endpoint, BindFailuresNameTheirStep) {
  // A regular file used as a parent directory makes creating the socket dir fail.
  std::ofstream(dir_.path() / "file") << "x";
  // A non-empty directory at the socket path cannot be removed as a stale socket.
  fs::create_directories(dir_.path() / "occupied" / "inside");
  struct Case {
    fs::path path;
    const char* reason;
  } cases[] = {
      {dir_.path() / "file" / "agent.sock", "cannot create socket dir"},
      {dir_.path() / "occupied", "cannot remove stale socket"},
  };
  for (const auto& c : cases) {
    const auto error = bind(c.path).error();
    EXPECT_TRUE(error.is(Error::Kind::Protocol)) << c.reason;
    EXPECT_EQ(error.reason(), c.reason);
  }
}

TEST_F(Endpoint, PathLengthLimitIsOneHundredBytes) {
  // Pads with 'a' to exactly length bytes in all; with a 40-byte base, path_of(100) adds 60
  // characters.
  const auto base = dir_.path().string() + "/";
  const auto path_of = [&](std::size_t length) {
    return base + std::string(length - base.size(), 'a');
  };

  // Exactly 100 bytes is still accepted and logs nothing.
  auto fits = bind(path_of(100));
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  EXPECT_EQ(log_.count("agent socket path is too long for a unix socket"), 0u);

  const auto too_long = path_of(101);
  // A stale file at the over-long path; the assertion at the end shows it was removed even though
  // bind then failed.
  std::ofstream(too_long) << "stale";
  EXPECT_EQ(bind(too_long).error(), Error::protocol("agent socket path is too long"));
  ASSERT_EQ(log_.count("agent socket path is too long for a unix socket"), 1u);
  const auto event = log_.find("agent socket path is too long for a unix socket").front();
  EXPECT_EQ(event.level, logging::Level::Error);
  EXPECT_EQ(*event.field("path"), too_long);
  EXPECT_EQ(*event.field("len"), "101");
  EXPECT_EQ(*event.field("max"), "100");
  EXPECT_FALSE(fs::exists(too_long));  // probed and cleared before the length check
}

TEST_F(Endpoint, DroppingRemovesTheSocketFileAndToleratesItsAbsence) {
  const auto path = dir_.path() / "agent.sock";
  {
    auto endpoint = bind(path);
    ASSERT_TRUE(endpoint.has_value());
    // Kept in scope until the block ends, so the socket must still exist while the moved-to
    // endpoint lives.
    auto moved = std::move(*endpoint);  // the moved-from endpoint leaves the file alone
    EXPECT_TRUE(fs::is_socket(path));
  }
  EXPECT_FALSE(fs::exists(path));
  {
    auto endpoint = bind(path);
    ASSERT_TRUE(endpoint.has_value());
    // Removed under the endpoint, so dropping it finds no file and must still end quietly.
    fs::remove(path);
  }
  EXPECT_FALSE(fs::exists(path));
}

// The lowest descriptor number free in this process: a new descriptor gets it.
rlim_t lowest_free_descriptor() {
  // dup returns the lowest free number, which is closed again at once; this needs descriptor 0 to
  // be open.
  const int probe = ::dup(0);
  ::close(probe);
  // Used as the soft limit: descriptors must be below it, so with 0 to 6 in use the probe is 7, a
  // limit of 7 allows only 0 to 6, and no new one can be made.
  return static_cast<rlim_t>(probe);
}

// The descriptor of the socket listening at path in this process.
int listener_at(const fs::path& path) {
  // Every open descriptor of this process is listed here; the ones that are not unix sockets fail
  // getsockname or the family check and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    ::sockaddr_un address{};
    ::socklen_t length = sizeof(address);
    int listening = 0;
    ::socklen_t flag_length = sizeof(listening);
    // An accepted connection reports the same path as its listener, so SO_ACCEPTCONN is what picks
    // the listening one.
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && path == address.sun_path &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// Out of descriptors, an accept waits; also one onto a loop that has had nothing on it yet,
// whose reactor needs descriptors of its own before the accept can start.
TEST_F(Endpoint, WaitsOutRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  // Once on io_, which has run before, and once on a loop that has never run, whose reactor must
  // get descriptors of its own when the accept starts.
  for (const bool fresh_loop : {false, true}) {
    log_.clear();
    // The previous iteration's polling may have left io_ stopped, and a stopped context runs
    // nothing.
    io_.restart();
    asio::io_context fresh;
    const asio::any_io_executor loop = fresh_loop ? fresh.get_executor() : io_.get_executor();
    const auto path = dir_.path() / (fresh_loop ? "fresh.sock" : "agent.sock");
    auto endpoint = bind(path);
    ASSERT_TRUE(endpoint.has_value());
    AgentStream client(io_);
    // The connection is made before the limit is lowered, so it is queued and only the accept
    // lacks a descriptor.
    client.connect(asio::local::stream_protocol::endpoint(path.native()));

    // No descriptor left for the connection waiting to be accepted.
    ::rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ::rlimit none = own;
    none.rlim_cur = lowest_free_descriptor();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Spawned with a future so the test can step io_ and watch the log between steps.
    auto accepted = asio::co_spawn(io_, endpoint->accept(loop), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two retry events show a first failure and its repeat; the ten-second deadline keeps a stuck
    // accept from hanging the test.
    while (log_.find("agent socket accept failed; retrying").size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    // Restored before any assertion, so a failing ASSERT never leaves the process without
    // descriptors for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    const auto waited = log_.find("agent socket accept failed; retrying");
    ASSERT_EQ(waited.size(), 2u) << fresh_loop;
    EXPECT_EQ(waited[0].level, logging::Level::Warn);
    EXPECT_EQ(waited[1].level, logging::Level::Debug) << "the same failure is warned once";
    EXPECT_EQ(*waited[0].field("error"), "Too many open files");
    EXPECT_EQ(*waited[0].field("path"), path.string());

    // run_one_for may have stopped io_ when it ran out of work; restart lets it run the retried
    // accept.
    io_.restart();
    while (accepted.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::ready) << fresh_loop;
    auto result = accepted.get();
    ASSERT_TRUE(result.has_value()) << "served once descriptors are free again";
    EXPECT_EQ(result->peer, describe_peer(::getuid(), ::getpid()));
    // The accepted stream belongs to the loop given to accept in both rounds, not to io_ that ran
    // the accept.
    EXPECT_EQ(&result->stream->get_executor().context(), &loop.context());
  }
}

TEST_F(Endpoint, FailureOfTheListenerItselfEndsAccepting) {
  const auto path = dir_.path() / "agent.sock";
  auto endpoint = bind(path);
  ASSERT_TRUE(endpoint.has_value());
  // With something that is not a socket in the listener's place, every accept fails with
  // ENOTSOCK: a failure that does not pass.
  const int listener = listener_at(path);
  ASSERT_GE(listener, 0);
  const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(not_a_socket, listener), listener);
  ::close(not_a_socket);
  const auto failed = run(io_, endpoint->accept(io_.get_executor()));
  ASSERT_FALSE(failed.has_value());
  // A lasting failure ends accept with an error instead of retrying as it does when descriptors
  // run out.
  EXPECT_EQ(failed.error(), Error::protocol("agent socket accept failed"));
}

TEST_F(Endpoint, RefusesAnotherUserAndServesTheNextConnection) {
  // The other user's connection comes from a forked child that switches to "nobody", so the test
  // must not itself run as that user.
  const ::passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(nobody->pw_uid, ::getuid()) << "needs to run as a user other than nobody";
  const ::uid_t other_uid = nobody->pw_uid;
  const ::gid_t other_gid = nobody->pw_gid;

  const auto path = dir_.path() / "agent.sock";
  auto endpoint = bind(path);
  ASSERT_TRUE(endpoint.has_value());
  // Let the other user reach the socket; the endpoint's own peer check is what is tested.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path.c_str(), 0666);

  // Spawned before the fork, and io_ runs on its own thread, so the refusal and the next accept
  // happen while this thread waits for the child.
  auto accepted = asio::co_spawn(io_, endpoint->accept(io_.get_executor()), asio::use_future);
  // Twenty seconds is an upper bound only; io_.stop() below ends the thread as soon as the result
  // is in.
  std::thread server([this] { io_.run_for(std::chrono::seconds(20)); });

  const ::pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    if (::setgid(other_gid) != 0 || ::setuid(other_uid) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating null as well; the path fits, since the endpoint bound this very path.
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    // Exit codes tell the failures apart: 10 for switching user, 11 for connecting, 12 for reading
    // anything but end of file.
    if (::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
    char byte = 0;
    // The endpoint closes the connection without a word.
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  AgentStream client(io_);
  // A connection from this user after the refused one: the same pending accept completes with it,
  // so the refusal did not end accepting.
  client.connect(asio::local::stream_protocol::endpoint(path.native()));
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Stopped and joined before the result is read, so no other thread touches io_ during the
  // assertions.
  io_.stop();
  server.join();
  auto result = accepted.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->peer, describe_peer(::getuid(), ::getpid()));

  const auto refused = log_.find("refused agent connection from another user");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.front().level, logging::Level::Warn);
  EXPECT_EQ(refused.front().target, "vemri_agent::endpoint::unix");
  // The refused peer is named by its uid, here the one "nobody" has.
  EXPECT_EQ(*refused.front().field("peer_uid"), std::to_string(other_uid));
}

}  // namespace
