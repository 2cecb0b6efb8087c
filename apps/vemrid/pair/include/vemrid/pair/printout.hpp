#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "qr/qr.hpp"
#include "vemri_agent/identity.hpp"
#include "vemri_core/error.hpp"
#include "vemri_protocol/pairing.hpp"

// What the pairing QR code carries and how it is shown: in the terminal, as an SVG picture in
// the temporary directory, and with the workstation's name and key prefix beside it.
namespace vemrid::pair {

inline constexpr std::string_view kLogTarget = "vemrid::pair";
// Names the workstation when the host name cannot be read or is not UTF-8.
inline constexpr std::string_view kFallbackName = "workstation";
inline constexpr std::size_t kMaxNameBytes = 64;

// The workstation name shown to the phone, from the host name (none when it could not be
// read): control characters removed and cut to at most 64 bytes of whole characters.
std::string workstation_name(std::optional<std::string_view> host_name);
// The operating system's host name, or none when it cannot be read.
std::optional<std::string> host_name();

// The workstation's static key, a fresh random nonce and the workstation name.
vemri_core::Result<vemri_protocol::pairing::PairingPayload> build_payload(
    const vemri_agent::identity::WorkstationIdentityStore& store);
// The same with the host name given (none: it could not be read).
vemri_core::Result<vemri_protocol::pairing::PairingPayload> build_payload(
    const vemri_agent::identity::WorkstationIdentityStore& store,
    std::optional<std::string_view> host_name);

// The payload's text as a QR code at level M, smallest version.
vemri_core::Result<qr::Code> build_code(const vemri_protocol::pairing::PairingPayload& payload);
// The code for a terminal: two columns per module drawn with background colours, a quiet zone
// of four light modules on every side, every line ended by a line feed.
vemri_core::Result<std::string> render_qr(const vemri_protocol::pairing::PairingPayload& payload);
std::string render_qr(const qr::Code& code);
// The code as an SVG picture of at least 512 pixels per side.
vemri_core::Result<std::string> render_qr_svg(
    const vemri_protocol::pairing::PairingPayload& payload);
std::string render_qr_svg(const qr::Code& code);
// Writes the SVG picture to a file created afresh, owner-only, and returns its path. Nothing
// already there is written into or through: this user's own earlier regular file at path is
// replaced by a new one; anything else (another user's file, a link, a FIFO) is left alone and
// the picture goes to a fresh name beside it, its stem followed by a random part.
vemri_core::Result<std::filesystem::path> write_qr_image(
    const vemri_protocol::pairing::PairingPayload& payload, const std::filesystem::path& path);

// vemri-pairing.svg in $TMPDIR, or in /tmp when TMPDIR is unset or empty.
std::filesystem::path qr_image_path();

// Where the picture is written: qr_image_path(), unless other users could replace files in the
// temporary directory (see others_can_replace) and swap the picture for one of their own before
// it is scanned. Then it goes to the private runtime directory ($XDG_RUNTIME_DIR/vemri, created
// owner-only when missing), or nowhere when that is missing or not private either.
struct PicturePlace {
  std::optional<std::filesystem::path> path;
  // The temporary directory, when it was passed over.
  std::optional<std::filesystem::path> passed_over;
};
PicturePlace picture_place();

// Whether a user other than this one and root could remove or rename entries of the directory
// or of a directory above it, its real path followed: one of them owned by another user, or
// writable by group or others without the sticky bit. False when it cannot be looked at.
bool others_can_replace(const std::filesystem::path& dir);

// Prints the terminal picture, the workstation name, the key prefix, why the temporary
// directory was passed over (when it was), the path of the picture as written (when it could
// be) and the scan instructions to out (standard output by default).
vemri_core::Status print_pairing(const vemri_protocol::pairing::PairingPayload& payload);
vemri_core::Status print_pairing(const vemri_protocol::pairing::PairingPayload& payload,
                                 std::ostream& out);

}  // namespace vemrid::pair
