// The vemrid process from the outside: command line, start-up, the agent socket as OpenSSH's
// ssh-add sees it, a second daemon, sockets left behind by a killed one, and running out of
// descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "vemri/version.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Daemon;
using e2e::Workstation;

// The warning that an unpaired daemon logs once at start-up.
constexpr std::string_view kNotPaired = "this workstation is not paired; run 'vemrid pair'";
constexpr std::string_view kNoIdentities = "The agent has no identities.\n";

// `lstat` reports a link itself rather than its target; a missing path gives 0. The mask keeps the
// permission bits together with setuid, setgid and sticky, so a comparison with 0700 also fails
// when any of those is set.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The help text, expected as stdout both for the help arguments and after an unknown argument.
std::string usage() {
  const auto help = e2e::run({e2e::binary("apps/vemrid/vemrid").string(), "--help"});
  EXPECT_EQ(help.status, 0);
  return help.out;
}

// Each case runs the binary with one argument list: version and help exit 0, anything else exits 1
// with the usage on stdout and the offending argument on stderr. Arguments after `--version` are
// ignored.
TEST(CommandLine, AnswersVersionHelpAndUnknownArguments) {
  const std::string text = usage();
  ASSERT_TRUE(
      text.starts_with("vemrid " VEMRI_VERSION " \u2014 Vemri SSH agent daemon\n\nUSAGE:\n"));
  ASSERT_TRUE(text.ends_with("Application Support)\n\n"));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-V"}, 0, "vemrid " VEMRI_VERSION "\n", ""},
      {{"--version", "ignored"}, 0, "vemrid " VEMRI_VERSION "\n", ""},
      {{"-h"}, 0, text, ""},
      {{"help"}, 0, text, ""},
      {{"--help"}, 0, text, ""},
      {{"Help"}, 1, text, "vemrid: unknown argument 'Help'\n\n"},
      {{"--verbose"}, 1, text, "vemrid: unknown argument '--verbose'\n\n"},
      {{""}, 1, text, "vemrid: unknown argument ''\n\n"},
      {{"\x1b]0;title\x07\xc2\x9bx"}, 1, text, "vemrid: unknown argument ']0;titlex'\n\n"},
  };
  // The workstation's environment points the runtime directory at its own scratch area, so the
  // check below sees whether any command bound a socket there.
  const Workstation workstation;
  for (const auto& c : cases) {
    std::vector<std::string> argv = {e2e::binary("apps/vemrid/vemrid").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto finished = e2e::run(argv, workstation.env());
    // Names each case on failure by its first argument, which is empty for the empty-argument
    // case.
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(finished.status, c.status);
    EXPECT_EQ(finished.out, c.out);
    EXPECT_EQ(finished.err, c.err);
  }
  // None of these arguments starts serving, so the runtime directory never gets a "vemri" entry.
  EXPECT_FALSE(fs::exists(workstation.runtime_dir() / "vemri")) << "no command binds a socket";
}

// `pair` runs even with unknown words after it; with no bus to reach it exits 1 after logging how
// the identity is stored, and the state directory exists with mode 0700 by then.
TEST(CommandLine, PairRunsThePairingCommandWhateverFollows) {
  const Workstation workstation;
  // No bus to reach a phone on: the command starts, then fails.
  auto env = workstation.env();
  // A path where nothing listens, so opening the system bus fails at once.
  env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS",
                   "unix:path=" + (workstation.scratch() / "no-bus").string());
  env.emplace_back("TMPDIR", workstation.scratch().string());  // where the QR picture goes
  const auto finished =
      e2e::run({e2e::binary("apps/vemrid/vemrid").string(), "pair", "--please", "now"}, env,
               std::chrono::seconds(60));
  EXPECT_EQ(finished.status, 1) << finished.out << finished.err;
  EXPECT_NE(finished.out.find(" INFO vemrid workstation identity storage protection=\"file "
                              "permissions only (no protection from same-user malware)\"\n"),
            std::string::npos)
      << finished.out;
  EXPECT_NE(finished.out.find(" ERROR vemrid pairing failed error="), std::string::npos);
  EXPECT_EQ(mode_of(workstation.state_dir()), 0700u);
}

TEST(StartUp, UnpairedDaemonServesNoIdentities) {
  const Workstation workstation;
  // Unpaired, VEMRI_NO_BLE is not even looked at.
  Daemon daemon(workstation, {{"VEMRI_NO_BLE", "1"}});
  ASSERT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << daemon.out();

  // Stderr carries nothing but the line a shell can evaluate to reach the agent.
  EXPECT_EQ(daemon.err(), "export SSH_AUTH_SOCK=" + workstation.agent_socket().string() + "\n");
  const auto listening = daemon.events("INFO", "vemrid", "vemrid listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].rest, "vemrid listening address=" + workstation.agent_socket().string());
  EXPECT_EQ(daemon.events("WARN", "vemrid", kNotPaired).size(), 1u);
  EXPECT_TRUE(daemon.events("INFO", "vemrid", "VEMRI_NO_BLE set").empty());

  const auto listed = workstation.ssh_add();
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, kNoIdentities);

  // Directories are private to the owner, and each socket is readable and writable by the owner
  // only.
  EXPECT_EQ(mode_of(workstation.state_dir()), 0700u);
  EXPECT_EQ(mode_of(workstation.runtime_dir() / "vemri"), 0700u);
  EXPECT_EQ(mode_of(workstation.agent_socket()) & 0777, 0600u);
  EXPECT_EQ(mode_of(workstation.control_socket()) & 0777, 0600u);
  EXPECT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << "still serving";
}

// An empty XDG_RUNTIME_DIR counts as unset and ends start-up with status 1; the export line is
// never printed, because the daemon never got to listening.
TEST(StartUp, MissingRuntimeDirectoryEndsStartUp) {
  const Workstation workstation;
  Daemon daemon(workstation, {{"XDG_RUNTIME_DIR", ""}});
  EXPECT_EQ(daemon.wait(std::chrono::seconds(20)), 1);
  const auto exited = daemon.events("ERROR", "vemrid", "vemrid exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].rest,
            "vemrid exited error=\"protocol violation: XDG_RUNTIME_DIR is not set\"");
  EXPECT_EQ(daemon.err(), "") << "nothing is announced";
  EXPECT_EQ(mode_of(workstation.state_dir()), 0700u) << "the state directory exists by then";
}

// The second daemon finds a live listener on the agent socket and exits with status 1, while the
// first keeps answering both sockets.
TEST(StartUp, SecondDaemonIsRefusedWhileTheFirstKeepsServing) {
  const Workstation workstation;
  Daemon first(workstation);
  ASSERT_EQ(first.wait(std::chrono::milliseconds(0)), std::nullopt) << first.out();

  Daemon second(workstation);
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 1);
  const auto exited = second.events("ERROR", "vemrid", "vemrid exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_NE(exited[0].rest.find("another vemrid is already listening"), std::string::npos)
      << exited[0].rest;

  EXPECT_EQ(first.wait(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(workstation.ssh_add().out, kNoIdentities);
  // The first Glance field is false here, for an unpaired workstation; the paired daemons below
  // answer true.
  EXPECT_EQ(workstation.ask({vemri_ipc::ControlRequest::Glance{}}),
            (vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Glance{false, false, 0}}));
}

// A daemon killed with SIGKILL cannot remove its sockets; the next daemon replaces both files and
// serves on them.
TEST(StartUp, SocketsOfAKilledDaemonAreReplaced) {
  const Workstation workstation;
  {
    // Scoped so that the killed daemon's handle is gone before the next one starts.
    Daemon killed(workstation);
    ASSERT_EQ(killed.wait(std::chrono::milliseconds(0)), std::nullopt);
    killed.process().signal(SIGKILL);
    // 128 plus the signal number is how a death by signal is reported here.
    EXPECT_EQ(killed.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(workstation.agent_socket()));
  ASSERT_TRUE(fs::exists(workstation.control_socket()));

  Daemon next(workstation);
  ASSERT_EQ(next.wait(std::chrono::milliseconds(0)), std::nullopt) << next.out();
  EXPECT_EQ(workstation.ssh_add().out, kNoIdentities);
  EXPECT_EQ(workstation.ask({vemri_ipc::ControlRequest::Devices{}}),
            (vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Devices{}}));
}

// The control socket's path is a non-empty directory; the daemon serves the agent anyway and warns
// once that the control channel is missing.
TEST(StartUp, AgentIsServedWithoutAControlSocket) {
  const Workstation workstation;
  // A directory where the control socket belongs cannot be replaced by a socket.
  fs::create_directories(workstation.control_socket() / "occupied");
  Daemon daemon(workstation);
  ASSERT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << daemon.out();
  EXPECT_EQ(daemon.events("WARN", "vemrid", "control channel unavailable; vemri-cli will not work")
                .size(),
            1u);
  EXPECT_EQ(workstation.ssh_add().out, kNoIdentities);
}

// The open-file limits of a process.
::rlimit open_file_limit(pid_t pid) {
  ::rlimit limit{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  return limit;
}

// Each entry in /proc/<pid>/fd is one open descriptor of that process.
std::size_t open_descriptors(pid_t pid) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(fds), fs::directory_iterator()));
}

// Idle clients beyond the daemon's descriptors: both sockets wait until descriptors are free
// again and then serve as before.
TEST(Serving, OutOfDescriptorsBothSocketsWaitAndServeAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime in the daemon needs descriptors of its own";
#endif
  const Workstation workstation;
  std::optional<Daemon> started;
  {
    // Started with a soft limit below the hard one, which it raises.
    const auto own = open_file_limit(0);
    ::rlimit lowered = own;
    // The soft limit stays strictly below the hard one, so the daemon has room to raise it: with a
    // hard limit of 4096 it starts at 256. The child inherits the lowered limit at spawn, and the
    // test then restores its own.
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max - 1, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    started.emplace(workstation);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  Daemon& daemon = *started;
  ASSERT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << daemon.out();
  const pid_t pid = daemon.process().pid();
  const auto raised = open_file_limit(pid);
  // The daemon has raised its soft limit to the hard one.
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);

  // A few descriptors to spare, then none.
  const rlim_t few = open_descriptors(pid) + 4;
  const ::rlimit tight{few, few};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<e2e::SocketClient> clients;
  // Twenty idle agent clients are more than the four spare descriptors, so an accept fails with
  // "Too many open files".
  for (int i = 0; i < 20; ++i) clients.emplace_back(workstation.agent_socket());
  ASSERT_TRUE(daemon.wait_for("WARN", "vemri_agent::endpoint::unix",
                              "agent socket accept failed; retrying"))
      << daemon.out();
  // The control client is queued after the agent clients, so its warning is the second one logged.
  clients.emplace_back(workstation.control_socket());
  // Both sockets log the same message under the same target; only the path field tells them apart.
  const auto both_waiting = [&] {
    return daemon
               .events("WARN", "vemri_agent::endpoint::unix",
                       "agent socket accept failed; retrying")
               .size() == 2;
  };
  ASSERT_TRUE(e2e::eventually(both_waiting, std::chrono::seconds(20))) << daemon.out();
  const auto waiting =
      daemon.events("WARN", "vemri_agent::endpoint::unix", "agent socket accept failed; retrying");
  // The warnings are in the order of the clients: the agent socket's first, then the control
  // socket's.
  for (const auto& [line, socket] : {std::pair{waiting[0], workstation.agent_socket()},
                                     {waiting[1], workstation.control_socket()}}) {
    EXPECT_EQ(line.rest,
              "agent socket accept failed; retrying error=\"Too many open files\" path=" +
                  socket.string());
  }

  // Closing every client frees the descriptors; both sockets must then answer without a restart.
  clients.clear();
  EXPECT_EQ(workstation.ssh_add().out, kNoIdentities);
  EXPECT_EQ(workstation.ask({vemri_ipc::ControlRequest::Glance{}}),
            (vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Glance{false, false, 0}}));
  EXPECT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << "still serving";
  // Waiting for a descriptor is a retry, not a failure: no error is logged and the control channel
  // keeps running.
  EXPECT_TRUE(daemon.events("ERROR", "vemrid", "accept failed").empty());
  EXPECT_TRUE(daemon.events("WARN", "vemrid", "control channel stopped").empty());
}

}  // namespace

namespace {

// A unix socket that takes connections into its queue and never answers them: a system bus
// whose daemon hangs.
class SilentBus {
 public:
  // Binds and listens with a backlog of 16 but never accepts, so a client's connect succeeds into
  // the queue and then waits forever for an answer. The zero-initialised address keeps `sun_path`
  // terminated after `strncpy`.
  explicit SilentBus(fs::path path)
      : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    ::sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const ::sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentBus() { ::close(fd_); }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // The bus address in D-Bus's "unix:path=" form, for DBUS_SYSTEM_BUS_ADDRESS.
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_;
};

// Opening the bus blocks in libdbus until the bus answers: that wait must not hold up the
// sockets, which answer at once that no phone is there.
TEST(Serving, AHangingSystemBusHoldsUpNeitherSocket) {
  // Paired, so the daemon tries to reach a phone through the bus and blocks there.
  const Workstation workstation;
  workstation.pair({vemri_core::Bytes(32, 1), vemri_core::Bytes(32, 2), "Phone", 1});
  const SilentBus bus(workstation.scratch() / "bus.sock");
  const auto started = std::chrono::steady_clock::now();
  Daemon daemon(workstation, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << daemon.out();
  const auto listed = workstation.ssh_add();
  // The first Glance field is true, the paired state, read while the bus connection still hangs.
  EXPECT_EQ(workstation.ask({vemri_ipc::ControlRequest::Glance{}}),
            (vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Glance{true, false, 0}}));
  // Start-up, a listing and a Glance together finish well within five seconds, so neither socket
  // waits for the bus.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << listed.out << listed.err << daemon.out();
}

// The search memory's files, one a FIFO (whoever opens it to read waits for a writer) and one a
// link to an endless device: neither holds start-up up, both are named in a warning, and the
// daemon stops when it is told to.
TEST(StartUp, SearchMemoryFilesThatAreNoFilesHoldNothingUp) {
  const Workstation workstation;
  workstation.pair({vemri_core::Bytes(32, 1), vemri_core::Bytes(32, 2), "Phone", 1});
  const auto held = workstation.state_dir() / "link.held";
  const auto phone = workstation.state_dir() / "link.phone";
  // A FIFO with no writer: a plain open for reading would block forever.
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  // A link to a device that never ends, so reading it whole would never finish.
  fs::create_symlink("/dev/zero", phone);
  // No bus: the daemon reads its search memory and then waits for bluetooth.
  Daemon daemon(workstation, {{"DBUS_SYSTEM_BUS_ADDRESS",
                               "unix:path=" + (workstation.scratch() / "no-bus").string()}});
  ASSERT_EQ(daemon.wait(std::chrono::milliseconds(0)), std::nullopt) << daemon.out();
  ASSERT_TRUE(fs::exists(workstation.control_socket())) << daemon.out();
  EXPECT_EQ(workstation.ask({vemri_ipc::ControlRequest::Glance{}}),
            (vemri_ipc::ControlResponse{vemri_ipc::ControlResponse::Glance{true, false, 0}}));
  EXPECT_EQ(workstation.ssh_add().out, kNoIdentities);
  for (const auto& file : {held, phone}) {
    // One warning per file, matched up to "reason=", so any reason text is accepted.
    EXPECT_EQ(daemon
                  .events("WARN", "vemri_agent::private_file",
                          "ignoring a state file file=" + file.string() + " reason=")
                  .size(),
              1u)
        << daemon.out();
  }

  // SIGTERM stops the daemon with status 0 and removes its control socket, while the FIFO stays
  // where it was.
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.wait(std::chrono::seconds(20)), 0) << daemon.out();
  EXPECT_FALSE(fs::exists(workstation.control_socket()));
  EXPECT_TRUE(fs::is_fifo(held)) << "left for its owner to look at";
}

}  // namespace
