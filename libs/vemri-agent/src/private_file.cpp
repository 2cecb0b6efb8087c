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

std::filesystem::path aside_of(const std::filesystem::path& path) {
  auto aside = path;
  aside += ".old";
  return aside;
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

std::expected<Staged, Step> Staged::write(const std::filesystem::path& target,
                                          const std::filesystem::path& temporary,
                                          std::span<const std::uint8_t> bytes, Leftover leftover) {
  clear_leftover(temporary, leftover);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               kPrivateFileMode));
  if (!fd.valid()) return std::unexpected(Step::write);
  if (auto filled = fill(fd, bytes); !filled) {
    ::unlink(temporary.c_str());
    return std::unexpected(filled.error());
  }
  return Staged(target, temporary);
}

Staged::Staged(Staged&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      pending_(std::exchange(other.pending_, false)) {}

Staged::~Staged() {
  if (pending_) ::unlink(temporary_.c_str());
}

std::expected<void, Step> Staged::commit() {
  pending_ = false;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return std::unexpected(Step::rename);
  return {};
}

std::expected<void, Step> replace(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary,
                                  std::span<const std::uint8_t> bytes, Leftover leftover) {
  auto staged = Staged::write(target, temporary, bytes, leftover);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

bool SetAside::take(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    taken_.push_back({path, false});
    return true;
  }
  // A directory would not be removed by discard(), nor is it any file of ours.
  if (S_ISDIR(st.st_mode)) return false;
  if (::rename(path.c_str(), aside_of(path).c_str()) != 0) return false;
  taken_.push_back({path, true});
  return true;
}

void SetAside::put_back() {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
    if (it->had_file) {
      ::rename(aside_of(it->path).c_str(), it->path.c_str());
    } else {
      ::unlink(it->path.c_str());
    }
  }
  taken_.clear();
}

void SetAside::discard() {
  for (const auto& taken : taken_) {
    if (taken.had_file) ::unlink(aside_of(taken.path).c_str());
  }
  taken_.clear();
}

}  // namespace vemri_agent::private_file
