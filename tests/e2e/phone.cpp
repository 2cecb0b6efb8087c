/*
 * Starts the phone side of the end-to-end tests: a phone simulator service and an sshd on a
 * loopback port. Simulator forwards its arguments to a PhoneSimulator service, optionally prefixed
 * with the workstation's expected key, and reads phone1's pairing keys and key list back through
 * get. Sshd picks a port, creates an empty authorized-keys file and starts sshd through a script.
 * It then probes the port until sshd accepts, the script ends or the limit passes; authorize later
 * rewrites that file.
 */
#include "phone.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "sshkey/testing/bytes.hpp"
#include "test_support/temp_dir.hpp"
#include "text/text.hpp"

namespace e2e {
namespace {

::sockaddr_in loopback(int port) {
  ::sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Binds to port 0 so the kernel assigns a port, reads it back with getsockname, closes the socket
// and returns the port in host order for sshd to use.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(0);
  ::bind(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address));
  ::socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Throws runtime_error with the identity error's text when the store has no identity. The pair
// comes first: args {"--x"} give {"--set", "expected_workstation_key=<hex>", "--x"}.
std::vector<std::string> expecting(const Workstation& workstation,
                                   const std::vector<std::string>& args) {
  const auto identity = workstation.store().identity();
  if (!identity) throw std::runtime_error(identity.error().display());
  std::vector<std::string> all = {"--set",
                                  "expected_workstation_key=" + text::hex(identity->public_key())};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Makes a single connect attempt; true means something listens on the port now.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Simulator::Simulator(const test_support::PrivateBus&, const std::vector<std::string>& args)
    : service_(args) {}

Simulator::Simulator(const test_support::PrivateBus& bus, const Workstation& workstation,
                     const std::vector<std::string>& args)
    : Simulator(bus, expecting(workstation, args)) {}

// Hex-decodes phone1's static and signing keys from the simulator, with the name "phone1" and the
// fixed value 1'700'000'000.
vemri_agent::identity::PairingRecord Simulator::pairing() const {
  return {sshkey::testing::hex(get("phone1.static_public_key")),
          sshkey::testing::hex(get("phone1.signing_public_key")), "phone1", 1'700'000'000};
}

std::vector<std::string> Simulator::active_key_lines() const {
  std::vector<std::string> lines;
  // Reads phone1.key.0., phone1.key.1., ... until an openssh value is empty. With keys 0 and 2
  // live and 1 deleted, the result is the lines of 0 and 2, and the loop stops at 3.
  for (int i = 0;; ++i) {
    const std::string key = "phone1.key." + std::to_string(i) + ".";
    const auto line = get(key + "openssh");
    if (line.empty()) return lines;
    if (get(key + "deleted") != "true") lines.push_back(line);
  }
}

Sshd::Sshd(const std::filesystem::path& dir, std::chrono::milliseconds ready_limit)
    : authorized_keys_(dir / "authorized_keys"), port_(free_port()) {
  // Creates or truncates the file so it exists, empty, before the script starts sshd with it.
  std::ofstream(authorized_keys_).flush();
  const auto script = test_support::source_dir() / "tests/fixtures/sshd/start-sshd";
  process_ = test_support::ChildProcess::spawn({"/bin/sh", script.string(), (dir / "sshd").string(),
                                                std::to_string(port_), authorized_keys_.string()},
                                               {.env = {},
                                                .stdout_file = dir / "sshd.out",
                                                .stderr_file = dir / "sshd.err",
                                                .stdout_pipe = false,
                                                .fds = {}});
  // Until it accepts, or ends (the script execs sshd in the foreground), or the limit passes.
  const auto end = std::chrono::steady_clock::now() + ready_limit;
  // ready_ is reassigned on each pass, so it holds the last probe; wait returning true means the
  // process ended, which ends the loop.
  while (!(ready_ = accepts(port_)) && std::chrono::steady_clock::now() < end) {
    if (process_.wait(std::chrono::milliseconds(50))) break;
  }
}

void Sshd::authorize(const std::string& line) const {
  // The stream opens without append, so the file then holds only this line and any earlier one is
  // replaced.
  std::ofstream(authorized_keys_) << line << "\n";
}

}  // namespace e2e
