/*
 * Runs OpenSSH tools as child processes for tests and speaks the agent protocol to a private
 * ssh-agent. spawn forks and execs each child. child_environment builds the child's environment
 * with HOME set to a test directory and the caller's agent socket left out. run collects a child's
 * combined output through a pipe. SshAgent starts ssh-agent in the foreground inside a fresh
 * temporary directory and waits until its socket accepts connections; add_key makes keys, loads
 * them and records their blobs. request sends each message with a 4-byte length on a new
 * connection, and listed_blob and sign build on it.
 */
#include "support/ssh_agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sshkey/wire.hpp"

extern char** environ;

namespace vemri_crypto::testing {
namespace {

// Agent protocol message numbers used by listed_blob and sign.
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

// Reads errno when it runs, so it must be built right after the failing call, before anything else
// can change errno.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor and closes it on destruction; -1 means none. It can be moved from but not
// assigned, so ownership passes only by construction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Dropped so a child never reaches the caller's own agent or home; HOME is set below, and
    // SSH_AUTH_SOCK comes only through extra.
    if (entry.starts_with("HOME=") || entry.starts_with("SSH_AUTH_SOCK=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into strings, so strings must stay alive and unresized until exec; the final
// null ends the list for execvpe.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and executes; the child's output goes to output_fd (or /dev/null when -1) and it is
// killed should the test process die first.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int output_fd) {
  // Built before fork, so the child only has to hand them to execvpe.
  auto args = pointers(argv);
  auto envp = pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw failure("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come, so the child exits instead
    // of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    // Standard input always reads /dev/null.
    const int out = output_fd >= 0 ? output_fd : null;
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed agent socket into an error return instead of a SIGPIPE that
    // would end the test process.
    const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw failure("send to ssh-agent");
    done += static_cast<std::size_t>(n);
  }
}

Bytes read_exactly(int fd, std::size_t size) {
  Bytes out(size);
  std::size_t done = 0;
  while (done < size) {
    // recv may return fewer bytes than asked. A return of 0 means the agent closed early and is
    // treated as failure.
    const auto n = ::recv(fd, out.data() + done, size - done, 0);
    if (n <= 0) throw failure("receive from ssh-agent");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Fd connect_to(const std::filesystem::path& socket_path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw failure("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // sun_path must also hold the terminating null copied below.
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A refused connection returns an empty Fd instead of throwing, which the startup loop relies on
  // while it polls.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Fd();
  return fd;
}

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv, const std::filesystem::path& home,
                  const std::vector<std::string>& extra_env) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child except the write end, which dup2 installs as the
  // child's output without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw failure("pipe");
  Fd read_end(fds[0]);
  pid_t pid = -1;
  {
    // Closed at the end of this block so that, once the child exits, no writer remains and the
    // read below sees end of file. Holding it open would block that read forever.
    Fd write_end(fds[1]);
    pid = spawn(argv, child_environment(home, extra_env), write_end.get());
  }
  CommandResult result;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof(buf))) > 0;) result.output.append(buf, n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

SshAgent::SshAgent() {
  // mkdtemp replaces the X characters in place, giving a new directory.
  std::string templ = (std::filesystem::temp_directory_path() / "vemri-agent-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw failure("mkdtemp");
  dir_ = templ;
  socket_ = dir_ / "agent.sock";
  // -D keeps ssh-agent in the foreground, so pid_ is the agent itself and can be killed and reaped
  // directly.
  pid_ = spawn({"ssh-agent", "-D", "-a", socket_.string()}, child_environment(dir_, {}), -1);
  // Polls up to 1000 times at 10 ms, about ten seconds, until the socket accepts a connection.
  for (int i = 0; i < 1000; ++i) {
    if (connect_to(socket_).get() >= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("ssh-agent did not come up");
}

SshAgent::~SshAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

void SshAgent::add_key(const std::string& name, std::string_view type, int bits) {
  const auto path = (dir_ / name).string();
  // The empty passphrase lets ssh-add load the key without a prompt. The comment is set to name,
  // which is what listed_blob later searches for.
  std::vector<std::string> keygen = {"ssh-keygen", "-q", "-t", std::string(type), "-N", "", "-C",
                                     name,         "-f", path};
  if (bits != 0) {
    keygen.push_back("-b");
    keygen.push_back(std::to_string(bits));
  }
  const auto made = run(keygen, dir_);
  if (made.status != 0) throw std::runtime_error(join(keygen) + ": " + made.output);
  const std::vector<std::string> add = {"ssh-add", path};
  // ssh-add reaches this agent only through SSH_AUTH_SOCK, since child_environment strips the
  // caller's.
  const auto added = run(add, dir_, {"SSH_AUTH_SOCK=" + socket_.string()});
  if (added.status != 0) throw std::runtime_error("ssh-add " + name + ": " + added.output);
  // Adding the same name again replaces the stored blob.
  blobs_[name] = listed_blob(name);
}

std::filesystem::path SshAgent::public_key_file(const std::string& name) const {
  return dir_ / (name + ".pub");
}

Bytes SshAgent::request(const Bytes& message) const {
  // Each request uses a new connection, closed when fd goes out of scope.
  const Fd fd = connect_to(socket_);
  if (fd.get() < 0) throw failure("connect to ssh-agent");
  sshkey::wire::Writer frame;
  // Writing the message as a wire string puts its 4-byte length first, which is the agent's
  // framing; the reply is read back the same way.
  if (!frame.string(message)) throw std::runtime_error("agent request too long");
  write_all(fd.get(), frame.bytes());
  const Bytes header = read_exactly(fd.get(), 4);
  const auto length = sshkey::wire::Reader(header).u32();
  return read_exactly(fd.get(), *length);
}

// Lists identities and returns the key blob of the first one whose comment matches. A reply of
// another type, or one cut short, throws.
Bytes SshAgent::listed_blob(std::string_view comment) const {
  const Bytes answer = request({kRequestIdentities});
  sshkey::wire::Reader r(answer);
  const auto type = r.u8();
  const auto count = r.u32();
  if (type != kIdentitiesAnswer || !count) throw std::runtime_error("bad identities answer");
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto blob = r.string();
    const auto listed = r.string();
    if (!blob || !listed) throw std::runtime_error("bad identities answer");
    if (sshkey::wire::as_text(*listed) == comment) return Bytes(blob->begin(), blob->end());
  }
  throw std::runtime_error("key not listed by ssh-agent: " + std::string(comment));
}

// The request carries the message number, key blob, data and flags. A reply that is not a sign
// response with a signature string throws.
Bytes SshAgent::sign(const Bytes& key_blob, const Bytes& data, std::uint32_t flags) const {
  sshkey::wire::Writer w;
  w.u8(kSignRequest);
  if (!w.string(key_blob) || !w.string(data)) throw std::runtime_error("sign request too long");
  w.u32(flags);
  const Bytes answer = request(w.bytes());
  sshkey::wire::Reader r(answer);
  const auto type = r.u8();
  const auto signature = r.string();
  if (type != kSignResponse || !signature) throw std::runtime_error("ssh-agent refused to sign");
  return Bytes(signature->begin(), signature->end());
}

}  // namespace vemri_crypto::testing
