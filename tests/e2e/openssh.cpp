#include "openssh.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace e2e {

namespace {
// Each signature waits for the phone, which may take up to its own time limit.
constexpr auto kClientLimit = std::chrono::seconds(150);
}  // namespace

bool sign_and_verify(const Workstation& workstation, const std::string& line) {
  const auto dir = workstation.scratch();
  std::ofstream(dir / "key.pub") << line << "\n";
  std::ofstream(dir / "data.txt") << "signed by the phone\n";
  // Clears any earlier signature, so the one verified below can only come from this signing.
  std::filesystem::remove(dir / "data.txt.sig");
  const auto signed_file =
      run({"/usr/bin/ssh-keygen", "-Y", "sign", "-n", "file", "-f", (dir / "key.pub").string(),
           (dir / "data.txt").string()},
          {{"SSH_AUTH_SOCK", workstation.agent_socket().string()}}, kClientLimit);
  if (signed_file.status != 0) return false;
  // The principal here must equal the -I given to verify.
  std::ofstream(dir / "allowed_signers") << "tester@vemri " << line << "\n";
  // A shell is used because verify reads the signed data from standard input.
  const auto verified =
      run({"/bin/sh", "-c",
           "/usr/bin/ssh-keygen -Y verify -n file -I tester@vemri -f " +
               (dir / "allowed_signers").string() + " -s " + (dir / "data.txt.sig").string() +
               " < " + (dir / "data.txt").string()});
  return verified.status == 0;
}

Finished ssh_login(const Workstation& workstation, int port,
                   const std::vector<std::string>& options,
                   const std::vector<std::string>& command) {
  const std::string user = ::getpwuid(::getuid())->pw_name;
  std::vector<std::string> argv = {
      "/usr/bin/ssh",
      "-F",
      "/dev/null",
      "-p",
      std::to_string(port),
      "-o",
      "BatchMode=yes",
      "-o",
      "StrictHostKeyChecking=no",
      "-o",
      "UserKnownHostsFile=" + (workstation.scratch() / "known_hosts").string(),
      "-o",
      "PreferredAuthentications=publickey"};
  // Extra options must precede the destination, since ssh treats what follows it as the remote
  // command.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(user + "@127.0.0.1");
  argv.insert(argv.end(), command.begin(), command.end());
  return run(argv, {{"SSH_AUTH_SOCK", workstation.agent_socket().string()}}, kClientLimit);
}

}  // namespace e2e
