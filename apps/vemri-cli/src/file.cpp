#include "file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "vemri_ipc/io_error.hpp"

namespace vemri_cli {
namespace {

namespace fs = std::filesystem;

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Closes now, so that a failure to store the data (reported by close) is not lost.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return vemri_ipc::IoError::write_zero;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A terminal, a pipe or another file that cannot be replaced by renaming is written as it is.
std::error_code write_in_place(const fs::path& path, std::string_view content) {
  File file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (file.fd() < 0) return last_error();
  if (const auto ec = write_all(file.fd(), content)) return ec;
  if (file.close() != 0) return last_error();
  return {};
}

// The permissions a file created by this process gets.
::mode_t default_mode() {
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes a new file beside the target and renames it over the target, so that the target
// holds either its old content or the whole new one. The temporary file is removed when
// anything fails.
std::error_code replace(const fs::path& target, ::mode_t mode, std::string_view content) {
  std::string temporary =
      (target.parent_path() / ("." + target.filename().native() + ".XXXXXX")).native();
  File file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.fd() < 0) return last_error();
  std::error_code ec;
  if (::fchmod(file.fd(), mode) != 0) ec = last_error();
  if (!ec) ec = write_all(file.fd(), content);
  if (!ec && (::fsync(file.fd()) != 0 || file.close() != 0)) ec = last_error();
  if (!ec && ::rename(temporary.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(temporary.c_str());
  return ec;
}

}  // namespace

std::error_code write_file(const std::string& path, std::string_view content) {
  // A symbolic link keeps pointing where it did: what it names gets the content.
  std::error_code unresolved;
  fs::path target = fs::canonical(path, unresolved);
  if (unresolved) target = path;
  struct ::stat st {};
  if (::stat(target.c_str(), &st) != 0) return replace(target, default_mode(), content);
  if (!S_ISREG(st.st_mode)) return write_in_place(target, content);
  return replace(target, st.st_mode & 07777, content);
}

}  // namespace vemri_cli
