#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

// Writing files that only the user may read: an owned descriptor, a complete write and the
// atomic replacement of a file through a temporary one beside it.
namespace vemri_agent::private_file {

// Owns one open file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a failed close can lose written data).
  bool close();

 private:
  int fd_;
};

// Writes all of the bytes, retrying interrupted and partial writes; false on any failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// The step of a replacement that failed.
enum class Step {
  write,     // creating, writing, syncing or closing the temporary file
  restrict,  // setting the temporary file to owner-only
  rename,    // renaming the temporary file over the target
};

// What to do with something already at the temporary name (left by an interrupted write).
enum class Leftover {
  remove,        // remove it, whatever it is
  refuse_links,  // remove a leftover file, but refuse to go on where a symbolic link was planted
};

// Replaces the target whole with the bytes, owner-only (mode 0600). The temporary file is
// created afresh, exclusively and never through a symbolic link; its data reaches the disk and
// it is restricted before the rename makes it the target, so a crash never leaves a torn target
// and the target is never visible with other bits. A temporary file this call created is
// removed again when writing or restricting it fails; after a failed rename it stays, complete.
std::expected<void, Step> replace(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary,
                                  std::span<const std::uint8_t> bytes,
                                  Leftover leftover = Leftover::remove);

}  // namespace vemri_agent::private_file
