#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/child_process.hpp"
#include "test_support/temp_dir.hpp"
#include "vemri_agent/identity.hpp"
#include "vemri_ipc/control.hpp"

// Running the real vemrid and its clients as separate processes.
namespace e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// A program of the build tree, found through VEMRI_BINARY_DIR ("apps/vemrid/vemrid").
std::filesystem::path binary(std::string_view relative);

// What a finished command left behind.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most `limit`) with these variables added to the environment.
Finished run(const std::vector<std::string>& argv, const Env& env = {},
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// Processor time (user and system) a process has used so far; zero when it cannot be read.
std::chrono::milliseconds cpu_time(int pid);

// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Polls `ready` every 200 ms until it holds; false once `limit` passed.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// "type base64" of each OpenSSH public key line, comments dropped, one per line.
std::string key_words(std::string_view lines);

// One user's private directories: XDG_RUNTIME_DIR (mode 0700) and XDG_DATA_HOME, with the
// state directory below the latter.
class Workstation {
 public:
  Workstation();

  std::filesystem::path runtime_dir() const { return root_.path() / "run"; }
  std::filesystem::path data_home() const { return root_.path() / "data"; }
  std::filesystem::path state_dir() const { return data_home() / "vemri"; }
  std::filesystem::path agent_socket() const { return runtime_dir() / "vemri" / "agent.sock"; }
  std::filesystem::path control_socket() const { return runtime_dir() / "vemri" / "control.sock"; }
  const std::filesystem::path& scratch() const { return root_.path(); }

  // XDG_RUNTIME_DIR, XDG_DATA_HOME and NO_COLOR (log lines without escapes).
  Env env() const;
  vemri_agent::identity::WorkstationIdentityStore store() const;
  void pair(const vemri_agent::identity::PairingRecord& record) const;

  // `ssh-add -L` (or other ssh-add arguments) against the daemon's agent socket.
  Finished ssh_add(const std::vector<std::string>& args = {"-L"}) const;
  // One control exchange through the blocking client, as vemri-cli makes it.
  vemri_ipc::ControlResponse ask(vemri_ipc::ControlRequest request) const;
  // The real vemri-cli with these arguments.
  Finished cli(const std::vector<std::string>& args) const;

 private:
  test_support::TempDir root_{"vemri-e2e"};
};

// A client connected to a unix socket that sends only what it is told to; closed when it goes.
class SocketClient {
 public:
  explicit SocketClient(const std::filesystem::path& socket);
  SocketClient(SocketClient&& other) noexcept;
  SocketClient& operator=(SocketClient&&) = delete;
  ~SocketClient();

  // Writes all of the bytes.
  void send(std::string_view bytes) const;

 private:
  int fd_;
};

// One log line of the daemon, taken apart: "<time> <LEVEL> <target> <message> <fields>".
struct LogLine {
  std::string level;
  std::string target;
  std::string rest;  // the message and the fields
};

// A vemrid process of a workstation, its standard output and error kept in files.
class Daemon {
 public:
  // Starts vemrid with the workstation's environment plus `extra` (later entries win), and
  // waits until it serves its control socket, or exits, or 20 seconds pass.
  explicit Daemon(const Workstation& workstation, const Env& extra = {},
                  const std::vector<std::string>& args = {}, bool wait_ready = true);

  std::string out() const;
  std::string err() const;
  // Where they are kept, also after the daemon has gone, until this process ends.
  const std::filesystem::path& out_file() const { return out_file_; }
  const std::filesystem::path& err_file() const { return err_file_; }
  std::vector<LogLine> log() const;
  // Log lines of this level and target whose message starts with `message`.
  std::vector<LogLine> events(std::string_view level, std::string_view target,
                              std::string_view message) const;
  // Waits until such a line appears; false after the limit.
  bool wait_for(std::string_view level, std::string_view target, std::string_view message,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  std::optional<int> wait(std::chrono::milliseconds limit) { return process_.wait(limit); }
  test_support::ChildProcess& process() { return process_; }

 private:
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
  test_support::ChildProcess process_;
};

}  // namespace e2e
