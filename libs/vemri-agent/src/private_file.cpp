#include "vemri_agent/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace vemri_agent::private_file {

namespace {

constexpr ::mode_t kPrivateFileMode = 0600;

void clear_leftover(const std::filesystem::path& temporary, Leftover leftover) {
  struct ::stat st {};
  if (::lstat(temporary.c_str(), &st) != 0) return;
  // A planted link stays; the exclusive create below then refuses to go on.
  if (leftover == Leftover::refuse_links && S_ISLNK(st.st_mode)) return;
  ::unlink(temporary.c_str());
}

// Fills, syncs and restricts the open temporary file, then closes it.
std::expected<void, Step> fill(Fd& fd, std::span<const std::uint8_t> bytes) {
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return std::unexpected(Step::write);
  // Explicitly, since the umask may have taken the owner's bits away at creation.
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return std::unexpected(Step::restrict);
  if (!fd.close()) return std::unexpected(Step::write);
  return {};
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Fd::close() { return ::close(std::exchange(fd_, -1)) == 0; }

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, Step> replace(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary,
                                  std::span<const std::uint8_t> bytes, Leftover leftover) {
  clear_leftover(temporary, leftover);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               kPrivateFileMode));
  if (!fd.valid()) return std::unexpected(Step::write);
  if (auto filled = fill(fd, bytes); !filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(Step::rename);
  return {};
}

}  // namespace vemri_agent::private_file
