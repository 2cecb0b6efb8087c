/*
 * Runs OpenSSH clients against an agent and checks that they worked. Each client is spawned with
 * SSH_AUTH_SOCK set to the agent's socket and its output sent to a file, which `listed` compares
 * with the agent's listing. For a burst, `concurrent_listings` first takes an exclusive flock on a
 * gate file. It then spawns every client wrapped in `flock -s` on the same file, polls /proc/locks
 * until all are queued behind the gate or 10 seconds pass, and releases the gate. It times from
 * that release until the last client exits.
 */
#include "clients.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "files.hpp"
#include "test_support/child_process.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

// Stderr is discarded and stdout goes to `out`, so the caller can read the client's output back
// from that file after it exits.
ChildProcess start(const std::vector<std::string>& argv, const Agent& agent, const fs::path& out) {
  return ChildProcess::spawn(argv, {.env = {{"SSH_AUTH_SOCK", agent.socket.string()}},
                                    .stdout_file = out,
                                    .stderr_file = "/dev/null",
                                    .stdout_pipe = false,
                                    .fds = {}});
}

// Both conditions are needed: a client that exits 0 but prints keys other than the agent's listing
// still counts as failed.
bool listed(const Agent& agent, int status, const fs::path& out) {
  return status == 0 && e2e::key_words(read_file(out)) == agent.listing;
}

// Clients blocked on the lock of this inode, as /proc/locks shows them ("->" lines).
int waiting_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // The leading colon and trailing blank match the inode field exactly: inode 1234 gives ":1234 ",
  // which matches neither ":12345 " nor ":11234 ".
  const std::string suffix = ":" + std::to_string(inode) + " ";
  int waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    // Lines containing "->" are waiters blocked behind a held lock, not the holder itself.
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) ++waiting;
  }
  return waiting;
}

// An exclusive lock on a file, held from construction until release().
class Gate {
 public:
  explicit Gate(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // The constructor blocks until the exclusive lock is granted, so the gate is closed before any
    // client is spawned. The file is created with mode 0600 if it is missing.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the gate");
  }
  ~Gate() { release(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The inode is what identifies this lock in /proc/locks.
  ino_t inode() const {
    struct ::stat st {};
    ::fstat(fd_, &st);
    return st.st_ino;
  }
  // Closing the descriptor drops the exclusive lock. Every `flock -s` waiter can then proceed
  // together, since shared locks do not exclude each other. Setting -1 makes the destructor's
  // second call do nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

void list(const Agent& agent, const fs::path& scratch) {
  const auto out = scratch / "list.out";
  auto client = start({"/usr/bin/ssh-add", "-L"}, agent, out);
  if (!listed(agent, client.wait(), out))
    throw std::runtime_error(agent.name + ": ssh-add -L did not list the keys");
}

bool signs(const Agent& agent, const fs::path& scratch) {
  const auto data = scratch / "data.txt";
  // The data file is written once and reused. The old signature is removed so that the check below
  // only sees one written by this run.
  if (!fs::exists(data)) std::ofstream(data) << "a file to sign\n";
  fs::remove(scratch / "data.txt.sig");
  auto client = start({"/usr/bin/ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f",
                       agent.ed25519_public.string(), data.string()},
                      agent, "/dev/null");
  // Success needs both a zero exit and the .sig file to exist.
  return client.wait() == 0 && fs::exists(scratch / "data.txt.sig");
}

void sign(const Agent& agent, const fs::path& scratch) {
  if (!signs(agent, scratch)) throw std::runtime_error(agent.name + ": ssh-keygen -Y sign failed");
}

Burst concurrent_listings(const Agent& agent, int count, const fs::path& scratch) {
  const auto lock = scratch / "gate";
  // Locking before spawning makes each client block in `flock -s` instead of running ssh-add at
  // once.
  Gate gate(lock);
  std::vector<ChildProcess> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    clients.push_back(start({"/usr/bin/flock", "-s", lock.string(), "/usr/bin/ssh-add", "-L"},
                            agent, scratch / ("burst." + std::to_string(i))));
  }
  // Clients not yet waiting when the gate opens simply run at once.
  const auto patience = Clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms until all `count` clients are seen waiting, or gives up after 10 seconds.
  while (waiting_on(gate.inode()) < count && Clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The clock starts at the release, so spawning time is excluded from wall_ms.
  const auto released = Clock::now();
  gate.release();
  Burst burst;
  std::vector<int> statuses;
  statuses.reserve(clients.size());
  // Waiting in spawn order still waits for every client, so the elapsed time ends at the last
  // exit.
  for (auto& client : clients) statuses.push_back(client.wait());
  burst.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
  // Clients whose output did not match are left out of `served` rather than raising an error,
  // unlike `list`.
  for (int i = 0; i < count; ++i) {
    if (listed(agent, statuses[static_cast<std::size_t>(i)],
               scratch / ("burst." + std::to_string(i))))
      ++burst.served;
  }
  return burst;
}

}  // namespace bench
