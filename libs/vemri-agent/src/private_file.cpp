#include "vemri_agent/private_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "text/text.hpp"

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

constexpr std::string_view kTooLarge = "larger than 1 MiB";

std::optional<std::vector<std::uint8_t>> refuse(const std::filesystem::path& path,
                                                std::string_view reason) {
  logging::warn(kLogTarget, "ignoring a state file",
                {{"file", text::to_utf8_lossy(path.native())}, {"reason", std::string(reason)}});
  return std::nullopt;
}

std::string system_error_text(int error) { return std::generic_category().message(error); }

// Why what the status describes is not read; none for a regular file of a size that is.
std::optional<std::string_view> unfit(const struct ::stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadSize) return kTooLarge;
  return std::nullopt;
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

std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& path) {
  // Looked at before it is opened, so that a device is never opened: opening one can act on it.
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refuse(path, system_error_text(errno));
  }
  if (const auto reason = unfit(st)) return refuse(path, *reason);
  // Without blocking all the same, and looked at again once open: what is at the path may have
  // been replaced by a FIFO in between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return refuse(path, system_error_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return refuse(path, system_error_text(errno));
  if (const auto reason = unfit(st)) return refuse(path, *reason);

  std::vector<std::uint8_t> contents;
  // Reserved up front so that growing the buffer leaves no stray copy of a private key behind.
  contents.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 4096> chunk{};
  const auto wiped = [&](std::string_view reason) {
    OPENSSL_cleanse(contents.data(), contents.size());
    OPENSSL_cleanse(chunk.data(), chunk.size());
    return refuse(path, reason);
  };
  for (;;) {
    const ::ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wiped(system_error_text(errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (contents.size() + static_cast<std::size_t>(n) > kMaxReadSize) return wiped(kTooLarge);
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + n);
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return contents;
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
