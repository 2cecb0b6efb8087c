#include "vemri_agent/identity.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "sshkey/wire.hpp"
#include "text/text.hpp"

namespace vemri_agent::identity {

namespace {

using vemri_core::Error;
using vemri_core::fail;
using vemri_crypto::session::StaticIdentity;

constexpr const char* kKeyFile = "workstation.key";
constexpr const char* kPairingFile = "pairing.bin";
constexpr const char* kHighWaterMarkFile = "metadata.hwm";

constexpr ::mode_t kPrivateDirMode = 0700;
constexpr ::mode_t kPrivateFileMode = 0600;

constexpr std::array<std::string_view, 1> kProtectionDescriptions = {
    "file permissions only (no protection from same-user malware)",
};

const Error kTruncatedPairing = Error::malformed("truncated pairing record");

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
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool exists_following_links(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the whole temporary file. It is created owner-only from the start, so the private
// bytes are never readable by anyone else, whatever the umask; it is never followed through a
// symbolic link.
bool write_temporary(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
               kPrivateFileMode));
  if (!fd.valid()) return false;
  // The data reaches the disk before the rename makes it the target, so a crash cannot leave an
  // empty key or pairing file behind.
  return write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close();
}

Result<PairingRecord> parse_pairing(std::span<const std::uint8_t> bytes) {
  sshkey::wire::Reader reader(bytes);
  const auto phone_key = reader.string();
  if (!phone_key) return fail(kTruncatedPairing);
  const auto signing_key = reader.string();
  if (!signing_key) return fail(kTruncatedPairing);
  const auto name = reader.string();
  if (!name) return fail(kTruncatedPairing);
  if (!text::is_utf8(*name)) return fail(Error::malformed("pairing name is not utf-8"));
  if (reader.remaining() != 8) return fail(kTruncatedPairing);
  PairingRecord record;
  record.phone_static_key.assign(phone_key->begin(), phone_key->end());
  record.metadata_signing_key.assign(signing_key->begin(), signing_key->end());
  record.name = std::string(sshkey::wire::as_text(*name));
  record.paired_at = *reader.u64();
  return record;
}

}  // namespace

Result<WorkstationIdentityStore> WorkstationIdentityStore::open(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    return fail(Error::protocol("cannot create the state directory"));
  }
  if (auto restricted = restrict(dir, kPrivateDirMode); !restricted) {
    return fail(restricted.error());
  }
  return WorkstationIdentityStore(std::move(dir));
}

Result<StaticIdentity> WorkstationIdentityStore::identity() const {
  const auto path = dir_ / kKeyFile;
  if (!exists_following_links(path)) {
    auto generated = StaticIdentity::generate();
    if (!generated) return fail(generated.error());
    if (auto stored = write_private(path, generated->private_key()); !stored) {
      return fail(stored.error());
    }
    return generated;
  }
  auto stored = read_private(path);
  if (!stored) return fail(stored.error());
  auto identity = StaticIdentity::from_private(*stored);
  OPENSSL_cleanse(stored->data(), stored->size());
  return identity;
}

Result<std::optional<PairingRecord>> WorkstationIdentityStore::pairing() const {
  const auto path = dir_ / kPairingFile;
  if (!exists_following_links(path)) return std::optional<PairingRecord>{};
  const auto bytes = read_private(path);
  if (!bytes) return fail(bytes.error());
  auto record = parse_pairing(*bytes);
  if (!record) return fail(record.error());
  return std::optional<PairingRecord>(std::move(*record));
}

Status WorkstationIdentityStore::set_pairing(const PairingRecord& record) const {
  // A field the reader would refuse must not be stored: the pairing would be lost on next read.
  sshkey::wire::Writer writer;
  const auto fits = [](std::size_t n) { return n < sshkey::wire::kMaxStringLength; };
  if (!fits(record.phone_static_key.size()) || !fits(record.metadata_signing_key.size()) ||
      !fits(record.name.size()) || !writer.string(record.phone_static_key) ||
      !writer.string(record.metadata_signing_key) || !writer.string(record.name)) {
    return fail(Error::malformed("pairing record field is too long"));
  }
  writer.u64(record.paired_at);
  return write_private(dir_ / kPairingFile, writer.bytes());
}

std::uint64_t WorkstationIdentityStore::high_water_mark() const {
  const auto bytes = read_private(dir_ / kHighWaterMarkFile);
  if (!bytes || bytes->size() != 8) return 0;
  return *sshkey::wire::Reader(*bytes).u64();
}

Status WorkstationIdentityStore::raise_high_water_mark(std::uint64_t value) const {
  if (high_water_mark() >= value) return {};
  sshkey::wire::Writer writer;
  writer.u64(value);
  return write_private(dir_ / kHighWaterMarkFile, writer.bytes());
}

std::string_view WorkstationIdentityStore::protection_description() const {
  return kProtectionDescriptions[protection_];
}

Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto temporary = path;
  temporary.replace_extension("tmp");
  if (!write_temporary(temporary, bytes))
    return fail(Error::protocol("cannot write private state"));
  if (auto restricted = restrict(temporary, kPrivateFileMode); !restricted) {
    return fail(restricted.error());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(Error::protocol("cannot replace private state"));
  }
  return {};
}

Result<Bytes> read_private(const std::filesystem::path& path) {
  const auto unreadable = Error::protocol("cannot read private state");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(unreadable);
  Bytes contents;
  // Reserved up front so that growing the buffer leaves no stray copy of a private key behind.
  struct ::stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    const ::ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(contents.data(), contents.size());
      OPENSSL_cleanse(chunk.data(), chunk.size());
      return fail(unreadable);
    }
    if (n == 0) break;
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + n);
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return contents;
}

Status restrict(const std::filesystem::path& path, ::mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::protocol("cannot restrict permissions"));
  return {};
}

}  // namespace vemri_agent::identity
