#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// Files that only the user may read: an owned descriptor, a complete write, the atomic
// replacement of a file through a temporary one beside it, the files a change of several of
// them sets aside until it is made, and the one reader of the state directory's files.
namespace vemri_agent::private_file {

inline constexpr std::string_view kLogTarget = "vemri_agent::private_file";

// Far above anything this system stores; bounds what a reader allocates for one file.
inline constexpr std::size_t kMaxReadSize = std::size_t{1} << 20;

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

// A replacement in two steps: the temporary file written whole and restricted, and then, when
// the caller commits it, renamed over the target. Written and left uncommitted, the temporary
// file is removed when this goes, so that only the complete file of a failed rename stays.
class Staged {
 public:
  // Writes the temporary file as replace() does; a failure leaves nothing behind.
  static std::expected<Staged, Step> write(const std::filesystem::path& target,
                                           const std::filesystem::path& temporary,
                                           std::span<const std::uint8_t> bytes,
                                           Leftover leftover = Leftover::remove);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  ~Staged();

  // Renames the temporary file over the target, once.
  std::expected<void, Step> commit();

 private:
  Staged(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool pending_ = true;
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

// The whole contents of the regular file at the path (a link to one is followed), of at most
// kMaxReadSize bytes. None when nothing is there. None as well, with a WARN naming the file, when
// something else is: a FIFO or a device (neither opened nor waited on), a directory, a larger
// file, or a file that cannot be opened or read. What was read is wiped before a refusal, since
// the file may hold a private key.
std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& path);

// Files moved out of the way of a change that may still fail, each renamed to its name with
// ".old" appended: put back when the change is given up (or when this goes first), removed
// once it is made. Renames within the directory only, so that putting back cannot run out of
// room. A crash in between leaves the ".old" files, which nothing reads.
class SetAside {
 public:
  SetAside() = default;
  SetAside(SetAside&& other) noexcept : taken_(std::exchange(other.taken_, {})) {}
  SetAside& operator=(SetAside&&) = delete;
  ~SetAside() { put_back(); }

  // Moves what is at path aside; nothing there is fine. False, with nothing moved, when a
  // directory is there or the rename fails.
  bool take(const std::filesystem::path& path);
  // Puts everything back, the last taken first; a path that had nothing has nothing again.
  void put_back();
  // The change is made: what was set aside is removed.
  void discard();

 private:
  struct Taken {
    std::filesystem::path path;
    bool had_file;
  };
  std::vector<Taken> taken_;
};

}  // namespace vemri_agent::private_file
