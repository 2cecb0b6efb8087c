/*
 * Runs vemrid, ssh-add and vemri-cli as child processes whose output goes to numbered files in one
 * temporary directory shared by the whole test process, and reads those files back. A Workstation
 * gives vemrid and vemri-cli its private runtime and data directories through environment
 * variables, so they and this process's control client meet at the same sockets and state. Daemon
 * splits its standard output into log lines so tests can look for events. eventually and wait_for
 * poll a condition until it holds or a deadline passes. Unreadable files become empty text or zero
 * time.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vemri_ipc/client.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Distinct file names for the outputs of the commands of one test process.
fs::path output_file(std::string_view what) {
  // Both statics live as long as the test process, so output files stay readable after their
  // Daemon or Finished is gone; the atomic counter keeps names distinct across threads, e.g.
  // "0.out", "1.err".
  static std::atomic<int> counter{0};
  static const test_support::TempDir outputs{"vemri-e2e-out"};
  return outputs.path() / (std::to_string(counter++) + "." + std::string(what));
}

}  // namespace

std::chrono::milliseconds cpu_time(int pid) {
  // /proc/PID/stat: the 14th and 15th fields, after the parenthesised command name.
  const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces or ')', so the last ')' marks its end; if the file was
  // unreadable there is none and the result is zero.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return {};
  // Skipping ") " makes the first word the state, field 3, which is where the count below starts.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long long ticks = 0;
  // Fields 14 and 15 are user and system ticks; e.g. 250 + 50 ticks at 100 ticks per second gives
  // 300 * 1000 / 100 = 3000 ms.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path binary(std::string_view relative) {
  const char* dir = std::getenv("VEMRI_BINARY_DIR");
  // An empty value counts as unset, so a path is never built on an empty directory.
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("VEMRI_BINARY_DIR is not set");
  return fs::path(dir) / relative;
}

Finished run(const std::vector<std::string>& argv, const Env& env,
             std::chrono::milliseconds limit) {
  const auto out = output_file("out"), err = output_file("err");
  auto child = test_support::ChildProcess::spawn(
      argv, {.env = env, .stdout_file = out, .stderr_file = err, .stdout_pipe = false, .fds = {}});
  // An empty status means the limit passed: the status stays -1 and a note is added to err.
  const auto status = child.wait(limit);
  Finished finished{status.value_or(-1), read_text(out), read_text(err)};
  if (!status) finished.err += "\n(killed after the time limit)";
  return finished;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // ready is checked at least once, even with a zero limit, and the wait may overrun the limit by
  // up to one 200 ms sleep.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::string key_words(std::string_view lines) {
  std::string out;
  std::istringstream in{std::string(lines)};
  // Keeps the first two words of each line and drops the rest; e.g. "ssh-ed25519 AAAA fixed" gives
  // "ssh-ed25519 AAAA\n". Blank lines give nothing.
  for (std::string type, blob, rest; in >> type >> blob;) {
    out += type + " " + blob + "\n";
    std::getline(in, rest);
  }
  return out;
}

Workstation::Workstation() {
  fs::create_directory(runtime_dir());
  // Owner-only access gives the runtime directory mode 0700.
  fs::permissions(runtime_dir(), fs::perms::owner_all);
}

Env Workstation::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"NO_COLOR", "1"}};
}

vemri_agent::identity::WorkstationIdentityStore Workstation::store() const {
  auto store = vemri_agent::identity::WorkstationIdentityStore::open(state_dir());
  if (!store) throw std::runtime_error(store.error().display());
  return std::move(*store);
}

void Workstation::pair(const vemri_agent::identity::PairingRecord& record) const {
  if (auto stored = store().set_pairing(record); !stored) {
    throw std::runtime_error(stored.error().display());
  }
}

Finished Workstation::ssh_add(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/ssh-add"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"SSH_AUTH_SOCK", agent_socket().string()}});
}

vemri_ipc::ControlResponse Workstation::ask(vemri_ipc::ControlRequest request) const {
  // The client finds the socket through the environment of this process.
  ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  auto answer = vemri_ipc::client::exchange(std::move(request));
  if (!answer) throw std::runtime_error("control exchange failed: " + answer.error());
  return std::move(*answer);
}

Finished Workstation::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {binary("apps/vemri-cli/vemri-cli").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = this->env();
  env.emplace_back("SSH_AUTH_SOCK", agent_socket().string());
  // A longer limit than run's default of 30 s.
  return run(argv, env, std::chrono::seconds(150));
}

SocketClient::SocketClient(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
  ::sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left unwritten, so sun_path stays terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<const ::sockaddr*>(&address), sizeof(address)), 0)
      << socket;
}

SocketClient::SocketClient(SocketClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SocketClient::~SocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketClient::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // test process; a short send loops on the rest.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "cannot send to the socket";
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Daemon::Daemon(const Workstation& workstation, const Env& extra,
               const std::vector<std::string>& args, bool wait_ready)
    : out_file_(output_file("vemrid.out")), err_file_(output_file("vemrid.err")) {
  std::vector<std::string> argv = {binary("apps/vemrid/vemrid").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = workstation.env();
  env.insert(env.end(), extra.begin(), extra.end());
  process_ = test_support::ChildProcess::spawn(argv, {.env = env,
                                                      .stdout_file = out_file_,
                                                      .stderr_file = err_file_,
                                                      .stdout_pipe = false,
                                                      .fds = {}});
  if (!wait_ready) return;
  // 400 rounds of at most 50 ms give the 20-second cap; either log line, or the process exiting,
  // ends the wait early.
  for (int i = 0; i < 400; ++i) {
    if (!events("INFO", "vemrid::control", "control channel listening").empty() ||
        !events("WARN", "vemrid", "control channel unavailable").empty()) {
      return;
    }
    if (process_.wait(std::chrono::milliseconds(50))) return;
  }
}

std::string Daemon::out() const { return read_text(out_file_); }
std::string Daemon::err() const { return read_text(err_file_); }

std::vector<LogLine> Daemon::log() const {
  std::vector<LogLine> lines;
  std::istringstream in(out());
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time;
    LogLine parsed;
    // Lines with fewer than three words are skipped; the timestamp is read and dropped.
    if (!(words >> time >> parsed.level >> parsed.target)) continue;
    std::getline(words >> std::ws, parsed.rest);
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<LogLine> Daemon::events(std::string_view level, std::string_view target,
                                    std::string_view message) const {
  std::vector<LogLine> found;
  for (auto& line : log()) {
    // An empty message matches every line of that level and target.
    if (line.level == level && line.target == target && line.rest.starts_with(message)) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

bool Daemon::wait_for(std::string_view level, std::string_view target, std::string_view message,
                      std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (events(level, target, message).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace e2e
