/*
 * Keeps the workstation's Noise key, its pairing record and the metadata high-water mark as
 * owner-only files in one state directory. Every write goes through stage_private, which writes a
 * sibling temporary file (refusing a link planted at its name) that a commit then renames over the
 * target; every read goes through read_private and so private_file::read. The pairing file holds
 * three wire strings followed by one 64-bit integer, and the mark file holds a single such
 * integer. reset_high_water_mark moves the old mark into a caller's SetAside, so the caller can
 * put it back if its larger change fails.
 */
#include "vemri_agent/identity.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "sshkey/wire.hpp"
#include "text/text.hpp"
#include "vemri_agent/private_file.hpp"

namespace vemri_agent::identity {

namespace {

using vemri_core::Error;
using vemri_core::fail;
using vemri_crypto::session::StaticIdentity;

// Their temporary names, made by replace_extension, are workstation.tmp, pairing.tmp and
// metadata.tmp, so no two files share one.
constexpr const char* kKeyFile = "workstation.key";
constexpr const char* kPairingFile = "pairing.bin";
constexpr const char* kHighWaterMarkFile = "metadata.hwm";

constexpr ::mode_t kPrivateDirMode = 0700;

// Indexed by protection_, which this store leaves at 0, the array's one entry.
constexpr std::array<std::string_view, 1> kProtectionDescriptions = {
    "file permissions only (no protection from same-user malware)",
};

const Error kTruncatedPairing = Error::malformed("truncated pairing record");

// stat follows links, so a link whose target has gone counts as nothing there.
bool exists_following_links(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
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
  // Requiring exactly 8 bytes left rejects both a short file and trailing bytes after the time, so
  // the u64 read below cannot fail.
  if (reader.remaining() != 8) return fail(kTruncatedPairing);
  PairingRecord record;
  record.phone_static_key.assign(phone_key->begin(), phone_key->end());
  record.metadata_signing_key.assign(signing_key->begin(), signing_key->end());
  record.name = std::string(sshkey::wire::as_text(*name));
  record.paired_at = *reader.u64();
  return record;
}

// Turns a failed replacement step into the error the store reports; the message names the step,
// not the file.
Error error_of(private_file::Step step) {
  switch (step) {
    case private_file::Step::write: return Error::protocol("cannot write private state");
    case private_file::Step::restrict: return Error::protocol("cannot restrict permissions");
    case private_file::Step::rename: return Error::protocol("cannot replace private state");
  }
  std::unreachable();
}

Status as_status(std::expected<void, private_file::Step> done) {
  if (!done) return fail(error_of(done.error()));
  return {};
}

// The temporary file of a private file, its name with the extension "tmp", written whole.
Result<private_file::Staged> stage_private(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  // For example, pairing.bin is staged as pairing.tmp in the same directory, so the rename stays
  // within it.
  auto temporary = path;
  temporary.replace_extension("tmp");
  // A link planted at the temporary name of private state is refused rather than cleared away.
  auto staged =
      private_file::Staged::write(path, temporary, bytes, private_file::Leftover::refuse_links);
  if (!staged) return fail(error_of(staged.error()));
  return std::move(*staged);
}

}  // namespace

// An existing directory is accepted, and its mode is forced to 0700 as well. Something at the path
// that is not a directory fails before any chmod.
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
  // A new key is made only where nothing at all is: a link whose target has gone names the key
  // a pairing pins, and replacing it would break that pairing without a word.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Any failure other than nothing being there, such as a permission error on the directory, is
    // reported and never answered with a new key.
    if (errno != ENOENT) return fail(Error::protocol("cannot read private state"));
    auto generated = StaticIdentity::generate();
    if (!generated) return fail(generated.error());
    // The new key is returned only once it is stored; if the write fails, the key is dropped and
    // the next call generates again.
    if (auto stored = write_private(path, generated->private_key()); !stored) {
      return fail(stored.error());
    }
    return generated;
  }
  if (S_ISLNK(st.st_mode) && !exists_following_links(path)) {
    return fail(Error::protocol("workstation.key is a symbolic link to nothing"));
  }
  auto stored = read_private(path);
  if (!stored) return fail(stored.error());
  auto identity = StaticIdentity::from_private(*stored);
  // The raw key bytes are wiped once parsed, whether or not parsing succeeded.
  OPENSSL_cleanse(stored->data(), stored->size());
  return identity;
}

Result<std::optional<PairingRecord>> WorkstationIdentityStore::pairing() const {
  const auto path = dir_ / kPairingFile;
  // Nothing there, or a link to nothing, means no pairing rather than an error; a file that is
  // there but unreadable or malformed is an error.
  if (!exists_following_links(path)) return std::optional<PairingRecord>{};
  const auto bytes = read_private(path);
  if (!bytes) return fail(bytes.error());
  auto record = parse_pairing(*bytes);
  if (!record) return fail(record.error());
  return std::optional<PairingRecord>(std::move(*record));
}

Status StagedPairing::commit() { return as_status(file_.commit()); }

// If the commit's rename fails, the complete temporary file stays beside the target.
Status WorkstationIdentityStore::set_pairing(const PairingRecord& record) const {
  auto staged = stage_pairing(record);
  if (!staged) return fail(staged.error());
  return staged->commit();
}

Result<StagedPairing> WorkstationIdentityStore::stage_pairing(const PairingRecord& record) const {
  // A field the reader would refuse must not be stored: the pairing would be lost on next read.
  sshkey::wire::Writer writer;
  // Each length is checked before anything is written, and a refusal by the writer itself gives
  // the same error.
  const auto fits = [](std::size_t n) { return n < sshkey::wire::kMaxStringLength; };
  if (!fits(record.phone_static_key.size()) || !fits(record.metadata_signing_key.size()) ||
      !fits(record.name.size()) || !writer.string(record.phone_static_key) ||
      !writer.string(record.metadata_signing_key) || !writer.string(record.name)) {
    return fail(Error::malformed("pairing record field is too long"));
  }
  writer.u64(record.paired_at);
  auto staged = stage_private(dir_ / kPairingFile, writer.bytes());
  if (!staged) return fail(staged.error());
  return StagedPairing(std::move(*staged));
}

std::uint64_t WorkstationIdentityStore::high_water_mark() const {
  const auto bytes = read_private(dir_ / kHighWaterMarkFile);
  // A missing, unreadable or wrongly sized file reads as 0. The 8-byte check is also what makes
  // the u64 read below certain to succeed.
  if (!bytes || bytes->size() != 8) return 0;
  return *sshkey::wire::Reader(*bytes).u64();
}

Status WorkstationIdentityStore::raise_high_water_mark(std::uint64_t value) const {
  // Example: with 7 stored, raising to 7 or 3 writes nothing and succeeds, while raising to 9
  // writes 9.
  if (high_water_mark() >= value) return {};
  return write_high_water_mark(value);
}

Status WorkstationIdentityStore::reset_high_water_mark(private_file::SetAside& earlier) const {
  // The current file is moved aside first: if writing 0 then fails, there is no mark file, and the
  // caller's SetAside can restore the old one.
  if (!earlier.take(dir_ / kHighWaterMarkFile)) {
    return fail(Error::protocol("cannot replace private state"));
  }
  return write_high_water_mark(0);
}

Status WorkstationIdentityStore::write_high_water_mark(std::uint64_t value) const {
  sshkey::wire::Writer writer;
  writer.u64(value);
  return write_private(dir_ / kHighWaterMarkFile, writer.bytes());
}

std::string_view WorkstationIdentityStore::protection_description() const {
  // Valid only while protection_ stays 0.
  return kProtectionDescriptions[protection_];
}

// Stages and commits in one call, for writes that need not be held back behind other state.
Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto staged = stage_private(path, bytes);
  if (!staged) return fail(staged.error());
  return as_status(staged->commit());
}

Result<Bytes> read_private(const std::filesystem::path& path) {
  auto contents = private_file::read(path);
  // Every refusal by private_file::read becomes this one error; that reader has already logged
  // which file it was.
  if (!contents) return fail(Error::protocol("cannot read private state"));
  return std::move(*contents);
}

Status restrict(const std::filesystem::path& path, ::mode_t mode) {
  // chmod follows symbolic links, so a link's target is what gets restricted.
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::protocol("cannot restrict permissions"));
  return {};
}

}  // namespace vemri_agent::identity
