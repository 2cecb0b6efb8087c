// Real OpenSSH programs against the agent socket: ssh-add, ssh-keygen -Y and a login to a
// local sshd, served by connection handlers whose phone forwards to a real ssh-agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "ssh_agent_phone.hpp"
#include "test_support/child_process.hpp"
#include "test_support/shell.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_agent/endpoint/unix.hpp"
#include "vemri_agent/handler.hpp"
#include "vemri_crypto/verify.hpp"
#include "vemri_protocol/agent/signing_payload.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::ChildProcess;
using vemri_agent::endpoint::BoxedStream;
using vemri_agent::endpoint::unix::UnixSocketEndpoint;
using vemri_agent::handler::ConnectionHandler;
using vemri_agent::handler::LockedRegistry;
using vemri_agent::testing::SshAgentPhone;
using vemri_core::SignatureAlgorithm;

// Reads the whole file as text; the tests use it through pub() to get a key's .pub line, trailing
// newline included.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls up to 200 times with 50 ms sleeps between, so about 10 seconds in all. It checks before
// each sleep, so a condition that already holds returns at once.
bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One handler per accepted connection. Every handler shares the same phone and session registry,
// and checks each phone signature with verify_agent_signature before the client sees it. The
// coroutine keeps the stream until run() ends.
asio::awaitable<void> serve_connection(BoxedStream stream,
                                       std::shared_ptr<vemri_agent::phone::PhoneClient> phone,
                                       std::shared_ptr<LockedRegistry> sessions) {
  ConnectionHandler<vemri_crypto::verify::SshKeyVerifier> handler(
      std::move(phone), std::move(sessions), {}, vemri_crypto::verify::verify_agent_signature);
  co_await handler.run(std::move(stream));
}

// Accepts until accept yields no connection, then ends. Each connection is spawned detached on the
// same executor, so several clients are served at once. Each one gets its own copies of the shared
// pointers, so the phone and registry live as long as any handler does.
asio::awaitable<void> accept_loop(UnixSocketEndpoint& endpoint,
                                  std::shared_ptr<vemri_agent::phone::PhoneClient> phone,
                                  std::shared_ptr<LockedRegistry> sessions) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await endpoint.accept(executor);
    if (!accepted) co_return;
    asio::co_spawn(executor, serve_connection(std::move(accepted->stream), phone, sessions),
                   asio::detached);
  }
}

// The agent socket as the daemon serves it, on a small pool of threads.
class AgentServer {
 public:
  // Binds first and throws with the error's text if that fails. The endpoint is stored in the
  // member optional before the accept loop starts, because the loop holds a reference to it. Two
  // threads then run io_, so handlers may run in parallel, which is why the registry is a
  // LockedRegistry.
  AgentServer(const fs::path& socket, std::shared_ptr<vemri_agent::phone::PhoneClient> phone) {
    auto endpoint = UnixSocketEndpoint::bind(io_.get_executor(), socket);
    if (!endpoint) throw std::runtime_error(endpoint.error().display());
    endpoint_.emplace(std::move(*endpoint));
    asio::co_spawn(io_, accept_loop(*endpoint_, std::move(phone), registry_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping io_ makes run() return on both threads so they can be joined. Only then is the
  // endpoint dropped, because the accept loop referred to it.
  ~AgentServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
    endpoint_.reset();
  }
  // Counts the sessions the handlers recorded in the shared registry. The login tests compare it
  // before and after each login.
  std::size_t bound_sessions() const { return registry_->registry.size(); }

 private:
  asio::io_context io_;
  std::optional<UnixSocketEndpoint> endpoint_;
  std::shared_ptr<LockedRegistry> registry_ = std::make_shared<LockedRegistry>();
  std::vector<std::thread> threads_;
};

// Keys in a real ssh-agent, shared by all tests: ed25519, RSA and one the phone calls deleted.
class OpenSsh : public ::testing::Test {
 protected:
  // Builds three keys with an empty passphrase and comments of the form "vemri <name>". It then
  // starts ssh-agent on a socket in the temporary directory and loads all three keys. A failed
  // ASSERT here ends the setup early.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test_support::TempDir>();
    for (const auto& [name, args] :
         {std::pair{"id_ed25519", "-t ed25519"}, std::pair{"id_rsa", "-t rsa -b 3072"},
          std::pair{"id_deleted", "-t ed25519"}}) {
      // Only id_deleted gets a comment ending in "deleted", for example "vemri id_deleted
      // deleted". SshAgentPhone reads that suffix as KeyState::Deleted.
      const auto made = test_support::run_shell(
          "ssh-keygen -q " + std::string(args) + " -N '' -C 'vemri " + name +
          (std::string(name) == "id_deleted" ? " deleted" : "") + "' -f " + key(name).string());
      ASSERT_EQ(made.status, 0) << made.output;
    }
    const auto agent_socket = dir_->path() / "ssh-agent.sock";
    // -D keeps ssh-agent in the foreground instead of forking a daemon, so the spawned process is
    // the agent itself.
    ssh_agent_ = std::make_unique<ChildProcess>(
        ChildProcess::spawn({"/usr/bin/ssh-agent", "-D", "-a", agent_socket.string()}));
    // The agent creates its socket after it starts, so the test waits for the file before running
    // ssh-add against it.
    ASSERT_TRUE(wait_for([&] { return fs::exists(agent_socket); }));
    const auto added = test_support::run_shell(
        "SSH_AUTH_SOCK=" + agent_socket.string() + " ssh-add " + key("id_ed25519").string() + " " +
        key("id_rsa").string() + " " + key("id_deleted").string());
    ASSERT_EQ(added.status, 0) << added.output;
  }
  // The agent goes before the directory that holds its socket.
  static void TearDownTestSuite() {
    ssh_agent_.reset();
    dir_.reset();
  }
  static fs::path key(const std::string& name) { return dir_->path() / name; }
  static std::string pub(const std::string& name) { return read_file(key(name + ".pub")); }

  // A fresh phone and server for each test, so requests(), the tamper setting and the session
  // registry all start empty. The forwarding test's count of exactly one bound session relies on
  // this.
  void SetUp() override {
    phone_ = std::make_shared<SshAgentPhone>(dir_->path() / "ssh-agent.sock");
    server_.emplace(socket_, phone_);
  }
  void TearDown() override { server_.reset(); }

  // A command line run with our agent socket as SSH_AUTH_SOCK.
  test_support::ShellResult with_agent(const std::string& command) {
    return test_support::run_shell("SSH_AUTH_SOCK=" + socket_.string() + " " + command);
  }

  static inline std::unique_ptr<test_support::TempDir> dir_;
  static inline std::unique_ptr<ChildProcess> ssh_agent_;
  // A socket separate from ssh-agent's, so the OpenSSH tools reach the agent only through
  // AgentServer and its handlers.
  fs::path socket_ = dir_->path() / "run" / "vemri" / "agent.sock";
  std::shared_ptr<SshAgentPhone> phone_;
  std::optional<AgentServer> server_;
  // Collects the log events of one test; the tamper and refusal checks search it.
  logging::Capture log_;
};

// Expects ed25519 then RSA, in the order ssh-add loaded them, and not id_deleted, which the phone
// reports as deleted. The expected text is the two .pub files joined, since their comments are the
// ones the agent returns.
TEST_F(OpenSsh, SshAddListsExactlyTheActiveKeys) {
  const auto listed = with_agent("ssh-add -L");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, pub("id_ed25519") + pub("id_rsa"));
}

// Each key signs through our agent with ssh-keygen -Y sign, and the result is then checked with
// ssh-keygen -Y verify. The RSA case expects the phone to be asked for RSA SHA2-512. ssh-keygen
// binds no session, so no request may carry a binding.
TEST_F(OpenSsh, SshKeygenSignaturesVerify) {
  struct Case {
    const char* key;
    SignatureAlgorithm algorithm;
  } cases[] = {{"id_ed25519", SignatureAlgorithm::SshEd25519},
               {"id_rsa", SignatureAlgorithm::RsaSha2_512}};
  const auto data = dir_->path() / "data.txt";
  std::ofstream(data) << "signed through the phone\n";
  for (const auto& c : cases) {
    // Clears the earlier case's signature, so the file verified below is the one this case wrote.
    fs::remove(data.string() + ".sig");
    const auto signed_file = with_agent("ssh-keygen -Y sign -n file -f " + key(c.key).string() +
                                        ".pub " + data.string());
    ASSERT_EQ(signed_file.status, 0) << c.key << ": " << signed_file.output;

    const auto allowed = dir_->path() / "allowed_signers";
    // An allowed-signers line is a principal and then the key. The .pub text already ends in a
    // newline.
    std::ofstream(allowed) << "tester@vemri " << pub(c.key);
    const auto verified = test_support::run_shell(
        "ssh-keygen -Y verify -n file -I tester@vemri -f " + allowed.string() + " -s " +
        data.string() + ".sig < " + data.string());
    EXPECT_EQ(verified.status, 0) << c.key << ": " << verified.output;

    ASSERT_FALSE(phone_->requests().empty());
    EXPECT_EQ(phone_->requests().back().algorithm, c.algorithm) << c.key;
    EXPECT_FALSE(phone_->requests().back().session_bind.has_value());
  }
}

// The phone corrupts each signature, so the handler's check must reject it. ssh-keygen then fails,
// no .sig file appears, and exactly one warning with the verification error is logged.
TEST_F(OpenSsh, TamperedSignatureNeverReachesTheClient) {
  phone_->tamper();
  const auto data = dir_->path() / "tampered.txt";
  std::ofstream(data) << "must not be signed\n";
  const auto signed_file = with_agent("ssh-keygen -Y sign -n file -f " +
                                      key("id_ed25519").string() + ".pub " + data.string());
  EXPECT_NE(signed_file.status, 0) << signed_file.output;
  EXPECT_FALSE(fs::exists(data.string() + ".sig"));
  const auto invalid = log_.find("phone returned an invalid signature");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(*invalid[0].field("error"),
            "verification failed: returned signature does not verify against the key");
}

// sshd on a free port of 127.0.0.1, allowing the keys in one authorized-keys file.
class Sshd {
 public:
  // Creates an empty authorized_keys file before sshd starts, then runs the start-sshd fixture
  // with its directory, port and keys file. The server counts as ready once the child has not
  // exited and a TCP connect to the port succeeds, all within wait_for's ten seconds.
  explicit Sshd(const fs::path& dir) : authorized_keys_(dir / "authorized_keys") {
    std::ofstream(authorized_keys_).flush();
    port_ = free_port();
    const auto script =
        fs::path(std::getenv("VEMRI_SOURCE_DIR")) / "tests/fixtures/sshd/start-sshd";
    child_.emplace(ChildProcess::spawn({"/bin/sh", script.string(), (dir / "sshd").string(),
                                        std::to_string(port_), authorized_keys_.string()}));
    ready_ = wait_for([this] { return !child_->wait(std::chrono::milliseconds(0)) && accepts(); });
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Opening the file truncates it, so only the last key authorized can log in.
  void authorize(const std::string& public_key) { std::ofstream(authorized_keys_) << public_key; }

 private:
  // Binds to port 0 on loopback so the kernel picks a free port, reads the port back and closes
  // the socket. sshd then binds that number itself.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address));
    ::socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  // One connect attempt; success means sshd is listening.
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  }

  fs::path authorized_keys_;
  int port_ = 0;
  std::optional<ChildProcess> child_;
  bool ready_ = false;
};

// An ssh login to the sshd through our agent, with extra options, running the remote command.
std::string ssh_login(const Sshd& sshd, const fs::path& dir, const std::string& options,
                      const std::string& command) {
  // -F /dev/null ignores any user configuration. BatchMode forbids prompts, and the host key goes
  // unchecked into a known_hosts file of the test's own. Only publickey is allowed, so the login
  // must sign through our agent. timeout bounds a login that hangs, and the login is as the
  // current user.
  return "timeout 60 ssh -F /dev/null -p " + std::to_string(sshd.port()) +
         " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=" +
         (dir / "known_hosts").string() +
         " -o IdentitiesOnly=no -o PreferredAuthentications=publickey " + options + " " +
         ::getpwuid(::getuid())->pw_name + "@127.0.0.1 " + command;
}

// Log messages that would mark a refused binding, a refused signing request or a rejected
// signature; the login tests require none of them.
const char* const kRefusals[] = {"session binding refused", "refusing signing request",
                                 "unparseable session binding",
                                 "phone returned an invalid signature"};

// For each key, only that key is authorized and the host key algorithm is forced. After each login
// the test checks that a new binding was recorded. It also checks that the signed data is a
// request for the same session id and host key as the binding, for the login user.
TEST_F(OpenSsh, SshLogsInThroughABoundSession) {
  Sshd sshd(dir_->path());
  ASSERT_TRUE(sshd.ready());
  const std::string user = ::getpwuid(::getuid())->pw_name;
  struct Case {
    const char* key;
    const char* host_key_algorithm;
    SignatureAlgorithm algorithm;
  } cases[] = {{"id_ed25519", "ssh-ed25519", SignatureAlgorithm::SshEd25519},
               {"id_rsa", "rsa-sha2-512", SignatureAlgorithm::RsaSha2_512}};
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    sshd.authorize(pub(c.key));
    const auto login = with_agent(ssh_login(
        sshd, dir_->path(), std::string("-o HostKeyAlgorithms=") + c.host_key_algorithm, "true"));
    ASSERT_EQ(login.status, 0) << c.key << ": " << login.output;

    // The client bound the connection to its session, and the signature it asked for was the
    // host-bound request of exactly that session and host key.
    EXPECT_GT(server_->bound_sessions(), sessions) << c.key;
    // Keeps the count so the next case must add a binding of its own.
    sessions = server_->bound_sessions();
    const auto request = phone_->requests().back();
    EXPECT_EQ(request.algorithm, c.algorithm) << c.key;
    ASSERT_TRUE(request.session_bind.has_value()) << c.key;
    const auto bind = vemri_protocol::agent::UnverifiedSessionBind::parse(*request.session_bind);
    ASSERT_TRUE(bind.has_value());
    const auto payload = vemri_protocol::agent::SigningPayload::parse(request.data);
    // Both layers must hold a value: the data parsed, and it was recognized as a signing payload.
    ASSERT_TRUE(payload.has_value() && payload->has_value()) << c.key;
    EXPECT_EQ((*payload)->session_id, bind->session_id);
    EXPECT_EQ((*payload)->host_key, bind->host_key);
    EXPECT_EQ((*payload)->username, user);
  }
  for (const char* refusal : kRefusals) EXPECT_EQ(log_.count(refusal), 0u) << refusal;
}

// Every agent channel that ssh forwards comes as a connection of its own, bound again to the
// login's session with the forwarding flag: the phone sees each forwarded use as such.
TEST_F(OpenSsh, ForwardedAgentRequestsCarryTheForwardingBinding) {
  // The remote command runs on this same machine, so the key and data paths used remotely are the
  // local ones.
  Sshd sshd(dir_->path());
  ASSERT_TRUE(sshd.ready());
  sshd.authorize(pub("id_ed25519"));
  const auto data = dir_->path() / "forwarded.txt";
  std::ofstream(data) << "signed on the far side\n";
  // Starts with no signature left from an earlier run.
  fs::remove(data.string() + ".sig");
  const std::string sign =
      "ssh-keygen -Y sign -n file -f " + key("id_ed25519").string() + ".pub " + data.string();
  const auto login = with_agent(ssh_login(
      sshd, dir_->path(), "-A", "'" + sign + " && rm " + data.string() + ".sig && " + sign + "'"));
  ASSERT_EQ(login.status, 0) << login.output;

  const auto requests = phone_->requests();
  ASSERT_EQ(requests.size(), 3u) << "the login and two signatures through the forwarded agent";
  ASSERT_TRUE(requests[0].session_bind.has_value());
  const auto login_bind =
      vemri_protocol::agent::UnverifiedSessionBind::parse(*requests[0].session_bind);
  ASSERT_TRUE(login_bind.has_value());
  EXPECT_FALSE(login_bind->is_forwarding);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(requests[i].session_bind.has_value());
    const auto bind =
        vemri_protocol::agent::UnverifiedSessionBind::parse(*requests[i].session_bind);
    ASSERT_TRUE(bind.has_value());
    EXPECT_TRUE(bind->is_forwarding);
    EXPECT_EQ(bind->session_id, login_bind->session_id);
    EXPECT_EQ(bind->host_key, login_bind->host_key);
  }
  // Rebinding the forwarded connections to the login's session adds no second entry.
  EXPECT_EQ(server_->bound_sessions(), 1u);
  for (const char* refusal : kRefusals) EXPECT_EQ(log_.count(refusal), 0u) << refusal;
}

}  // namespace
