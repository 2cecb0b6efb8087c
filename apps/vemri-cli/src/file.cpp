#include "file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vemri_ipc/io_error.hpp"

namespace vemri_cli {
namespace {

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

}  // namespace

std::error_code write_file(const std::string& path, std::string_view content) {
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd() < 0) return last_error();
  while (!content.empty()) {
    const ssize_t n = ::write(file.fd(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return vemri_ipc::IoError::write_zero;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (file.close() != 0) return last_error();
  return {};
}

}  // namespace vemri_cli
