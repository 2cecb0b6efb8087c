/*
 * Starts the two agents the bench compares and measures how quickly each begins listening. Vemrid
 * pairs a workstation with the phone simulator on a private bus, starts the daemon and waits until
 * it is linked to the phone. SshAgent runs OpenSSH's ssh-agent in the foreground and adds freshly
 * generated Ed25519 and RSA keys. Each agent() gathers the pid, socket, a public key file and the
 * expected key words into an Agent. listening_after_ms times a process from spawn until its Unix
 * socket accepts a connection.
 */
#include "agents.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "files.hpp"
#include "vemri_ipc/control.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A nonzero exit becomes an exception carrying the child's stderr, which aborts the bench setup.
void must_succeed(const e2e::Finished& finished, const std::string& what) {
  if (finished.status != 0) throw std::runtime_error(what + " failed: " + finished.err);
}

// True only if a connect succeeds, and the probe socket is closed at once; if socket() fails,
// connect on -1 fails too, so the result is false.
bool accepts(const fs::path& socket) {
  ::sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok =
      ::connect(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// simulator_ is built from bus_ and workstation_, which are declared before it; pairing has to
// come before the daemon starts, so daemon_ is optional and emplaced afterwards.
Vemrid::Vemrid() : simulator_(bus_, workstation_) {
  workstation_.pair(simulator_.pairing());
  daemon_.emplace(workstation_);
  if (!e2e::eventually([&] { return linked(); }))
    throw std::runtime_error("vemrid did not reach the phone: " + daemon_->out());
}

bool Vemrid::linked() const {
  const auto answer = workstation_.ask({vemri_ipc::ControlRequest::Glance{}});
  // std::get throws if the answer holds anything other than a Glance.
  return std::get<vemri_ipc::ControlResponse::Glance>(answer.value).connected;
}

void Vemrid::notify(const std::vector<std::string>& frames) const {
  // The argv is the helper script, then the phone name phone1, then each hex frame in order.
  std::vector<std::string> argv = {(test_support::source_dir() / "bench/send-frames").string(),
                                   "phone1"};
  argv.insert(argv.end(), frames.begin(), frames.end());
  must_succeed(e2e::run(argv), "bench/send-frames");
}

Agent Vemrid::agent() {
  const auto lines = simulator_.active_key_lines();
  std::string listing;
  for (const auto& line : lines) listing += line + "\n";
  const fs::path ed25519 = workstation_.scratch() / "ed25519.pub";
  // The phone's first OpenSSH key is written as a public key file, so a client can name the key it
  // wants signed.
  std::ofstream(ed25519) << simulator_.get("phone1.key.0.openssh") << "\n";
  return {"vemrid", daemon_->process().pid(), workstation_.agent_socket(), ed25519,
          e2e::key_words(listing)};
}

SshAgent::SshAgent() {
  const auto socket = dir_.path() / "agent.sock";
  // -D keeps ssh-agent in the foreground, so the child's pid is the agent itself; -a sets the
  // socket path.
  process_ = test_support::ChildProcess::spawn({"/usr/bin/ssh-agent", "-D", "-a", socket.string()},
                                               {.env = {},
                                                .stdout_file = "/dev/null",
                                                .stderr_file = std::nullopt,
                                                .stdout_pipe = false,
                                                .fds = {}});
  if (!e2e::eventually([&] { return accepts(socket); }, std::chrono::seconds(10)))
    throw std::runtime_error("ssh-agent did not start");
  for (const std::string type : {"ed25519", "rsa"}) {
    const auto key = dir_.path() / type;
    std::vector<std::string> generate = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", type, "-f",
                                         key.string()};
    // Only the RSA key gets an explicit size, 2048 bits, matching the phone's kind.
    if (type == "rsa") generate.insert(generate.end(), {"-b", "2048"});
    must_succeed(e2e::run(generate), "ssh-keygen");
    // ssh-add finds the agent only through the SSH_AUTH_SOCK given here.
    must_succeed(
        e2e::run({"/usr/bin/ssh-add", "-q", key.string()}, {{"SSH_AUTH_SOCK", socket.string()}}),
        "ssh-add");
  }
}

Agent SshAgent::agent() {
  const auto listing = read_file(dir_.path() / "ed25519.pub") + read_file(dir_.path() / "rsa.pub");
  return {"ssh-agent", process_.pid(), dir_.path() / "agent.sock", dir_.path() / "ed25519.pub",
          e2e::key_words(listing)};
}

double listening_after_ms(const std::vector<std::string>& argv, const e2e::Env& env,
                          const fs::path& socket) {
  // The old socket is removed first, so only the new process can make the probe succeed.
  fs::remove(socket);
  // The clock starts before the spawn, so process start-up counts in the result.
  const auto start = Clock::now();
  auto process = test_support::ChildProcess::spawn(argv, {.env = env,
                                                          .stdout_file = "/dev/null",
                                                          .stderr_file = "/dev/null",
                                                          .stdout_pipe = false,
                                                          .fds = {}});
  while (!accepts(socket)) {
    // A zero wait checks whether the child has already exited, failing at once instead of polling
    // forever.
    if (process.wait(std::chrono::milliseconds(0)))
      throw std::runtime_error(argv.front() + " exited before it listened");
    // Polling every 200 µs sets how finely the start-up time is measured.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  process.terminate();
  return elapsed.count();
}

double vemrid_start_ms(const e2e::Workstation& workstation) {
  return listening_after_ms({e2e::binary("apps/vemrid/vemrid").string()}, workstation.env(),
                            workstation.agent_socket());
}

double ssh_agent_start_ms(const fs::path& dir) {
  const auto socket = dir / "start.sock";
  // A separate start.sock and an empty environment, so this run cannot touch the bench's running
  // agent.
  return listening_after_ms({"/usr/bin/ssh-agent", "-D", "-a", socket.string()}, {}, socket);
}

}  // namespace bench
