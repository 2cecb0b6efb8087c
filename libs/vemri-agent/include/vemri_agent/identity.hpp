#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vemri_agent/private_file.hpp"
#include "vemri_core/error.hpp"
#include "vemri_core/metadata.hpp"
#include "vemri_crypto/session.hpp"

// The workstation's private state in the state directory: its static Noise key, the pairing
// with the one phone and the metadata high-water mark, each in a file of its own that only the
// user can read, replaced atomically. The store caches nothing: every call goes to the files.
namespace vemri_agent::identity {

using vemri_core::Bytes;
using vemri_core::Result;
using vemri_core::Status;

// The stored pairing with one phone (file pairing.bin).
struct PairingRecord {
  Bytes phone_static_key;       // the phone's Noise static public key
  Bytes metadata_signing_key;   // the key the phone signs its metadata bundles with
  std::string name;             // UTF-8
  std::uint64_t paired_at = 0;  // Unix time in whole seconds
  friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

// A pairing written beside pairing.bin, not in its place yet; dropped uncommitted, it is gone.
class StagedPairing {
 public:
  // Puts the pairing in place of any earlier one.
  Status commit();

 private:
  friend class WorkstationIdentityStore;
  explicit StagedPairing(private_file::Staged file) : file_(std::move(file)) {}

  private_file::Staged file_;
};

class WorkstationIdentityStore {
 public:
  // Creates the directory (and missing ancestors) and restricts it to mode 0700.
  static Result<WorkstationIdentityStore> open(std::filesystem::path dir);

  // The workstation's static identity; generated and stored when nothing is at the key file's
  // path. Whatever is there is never replaced, even when it cannot be read, is damaged or is a
  // symbolic link whose target has gone.
  Result<vemri_crypto::session::StaticIdentity> identity() const;
  // The stored pairing, or none when there is none.
  Result<std::optional<PairingRecord>> pairing() const;
  // Stores a pairing, replacing any earlier one.
  Status set_pairing(const PairingRecord& record) const;
  // Writes a pairing to its temporary file, for a caller that changes other state before it
  // puts the pairing in place: what is most likely to fail, the write, is then over.
  Result<StagedPairing> stage_pairing(const PairingRecord& record) const;
  // The stored mark; 0 when the file is missing, unreadable or not 8 bytes long.
  std::uint64_t high_water_mark() const;
  // Stores value when it is above the stored mark; the mark never goes down this way.
  Status raise_high_water_mark(std::uint64_t value) const;
  // Stores the mark 0: a new pairing starts its phone's rollback history afresh. The earlier
  // mark's file goes to `earlier`, to be put back should the pairing not be stored.
  Status reset_high_water_mark(private_file::SetAside& earlier) const;
  // "file permissions only (no protection from same-user malware)" on this system.
  std::string_view protection_description() const;

  const std::filesystem::path& dir() const { return dir_; }
  // Always 0 here; other levels belong to other platforms.
  std::uint8_t protection() const { return protection_; }

 private:
  explicit WorkstationIdentityStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status write_high_water_mark(std::uint64_t value) const;

  std::filesystem::path dir_;
  std::uint8_t protection_ = 0;
};

// Replaces one private file atomically: the bytes go to the target's name with the extension
// "tmp" (mode 0600), which is then renamed over the target.
Status write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The whole contents of one private file, read with private_file::read: a regular file of at
// most 1 MiB; anything else, or nothing, at the path is the error "cannot read private state".
Result<Bytes> read_private(const std::filesystem::path& path);
// Sets a path's permission bits (following symbolic links).
Status restrict(const std::filesystem::path& path, ::mode_t mode);

}  // namespace vemri_agent::identity
