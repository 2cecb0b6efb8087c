#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vemrid/metadata_cache.hpp"

namespace vemrid::metadata_cache {

namespace {

using vemri_core::Error;
using vemri_core::fail;

constexpr ::mode_t kCacheFileMode = 0600;

// Owns one open file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a failed close can lose written data).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills the temporary file and restricts it. The file is created afresh (a leftover of an
// interrupted write is removed first) and never through a symbolic link; its data reaches the
// disk before the rename makes it the cache file.
Status write_temporary(const std::filesystem::path& temporary,
                       std::span<const std::uint8_t> bytes) {
  const auto cannot_write = Error::protocol("cannot write the cache");
  ::unlink(temporary.c_str());
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               kCacheFileMode));
  if (!fd.valid()) return fail(cannot_write);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(cannot_write);
  // Explicitly, since the umask may have taken the owner's bits away at creation. Restricted
  // before the rename, so the cache file is never visible with other bits.
  if (::fchmod(fd.get(), kCacheFileMode) != 0) {
    return fail(Error::protocol("cannot restrict the cache"));
  }
  if (!fd.close()) return fail(cannot_write);
  return {};
}

}  // namespace

Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto temporary = path;
  temporary += ".tmp";
  auto written = write_temporary(temporary, bytes);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = fail(Error::protocol("cannot write the cache"));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace vemrid::metadata_cache
