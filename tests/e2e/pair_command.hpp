#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harness.hpp"
#include "test_support/child_process.hpp"

namespace e2e {

// The write end of a pipe whose read end is handed to a child as its standard input.
class InputPipe {
 public:
  InputPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read_ = ends[0];
    write_ = ends[1];
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  ~InputPipe() {
    close_read_end();
    if (write_ >= 0) ::close(write_);
  }

  int read_end() const { return read_; }
  // Our copy of the read end, once the child holds its own.
  void close_read_end() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  bool write(std::string_view text) const {
    while (!text.empty()) {
      const auto n = ::write(write_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// What `vemrid pair` gets as its standard input: a pipe that the test writes the answer to, no
// descriptor at all, or a directory, which cannot be read.
enum class Input { pipe, closed, directory };

// `vemrid pair` of a workstation: standard output and error in files.
class PairCommand {
 public:
  PairCommand(const Workstation& workstation, const Env& extra, const std::filesystem::path& tmpdir,
              Input input = Input::pipe)
      : out_(workstation.scratch() / "pair.out"), err_(workstation.scratch() / "pair.err") {
    auto env = workstation.env();
    env.emplace_back("TMPDIR", tmpdir.string());
    env.insert(env.end(), extra.begin(), extra.end());
    const auto vemrid = binary("apps/vemrid/vemrid").string();
    const int directory = ::open(tmpdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    test_support::SpawnOptions options{.env = env,
                                       .stdout_file = out_,
                                       .stderr_file = err_,
                                       .stdout_pipe = false,
                                       .fds = {{input_.read_end(), STDIN_FILENO}}};
    if (input == Input::directory) options.fds = {{directory, STDIN_FILENO}};
    // The shell closes the descriptor that the child would otherwise inherit.
    process_ = test_support::ChildProcess::spawn(
        input == Input::closed
            ? std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" pair <&-", vemrid}
            : std::vector<std::string>{vemrid, "pair"},
        options);
    ::close(directory);
    input_.close_read_end();
  }

  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  // Waits until the output holds `text` (true), the program ended or the limit passed.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    return eventually(
               [&] {
                 return out().find(text) != std::string::npos || process_.wait({}).has_value();
               },
               limit) &&
           out().find(text) != std::string::npos;
  }
  // Types one line; only while the program runs (it waits on its input then), so no SIGPIPE.
  bool answer(std::string_view line) {
    return !process_.wait({}).has_value() && input_.write(std::string(line) + "\n");
  }
  std::optional<int> wait(std::chrono::milliseconds limit) { return process_.wait(limit); }
  void signal(int number) { process_.signal(number); }
  // What the program's descriptor `fd` is open on.
  std::filesystem::path descriptor(int fd) const {
    return std::filesystem::read_symlink("/proc/" + std::to_string(process_.pid()) + "/fd/" +
                                         std::to_string(fd));
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  InputPipe input_;
  test_support::ChildProcess process_;
};

}  // namespace e2e
