/*
 * Shows the pairing payload to the user and writes it to disk. build_code encodes the payload text
 * as a QR code, render_qr draws it as terminal cells, render_qr_svg scales it into an SVG, and
 * print_pairing puts these together. picture_place picks where the SVG may go by asking
 * others_can_replace whether the temporary directory or any directory above it lets another user
 * swap entries. write_qr_image then creates the file exclusively: it replaces only this user's own
 * earlier regular file and otherwise falls back to a name with a random suffix. A picture that
 * cannot be written is logged, not returned as an error.
 */
#include "vemrid/pair/printout.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log/log.hpp"
#include "sshkey/wire.hpp"
#include "text/text.hpp"
#include "vemri_agent/private_file.hpp"
#include "vemri_ipc/runtime_dir.hpp"
#include "vemrid/pair/standard_output.hpp"

namespace vemrid::pair {

namespace {

using vemri_core::Error;
using vemri_core::fail;
using vemri_core::Result;
using vemri_core::Status;
using vemri_protocol::pairing::PairingPayload;
namespace private_file = vemri_agent::private_file;

// One module is two terminal columns; the background colour draws it.
constexpr std::string_view kLightCell = "\x1b[47m  \x1b[0m";
constexpr std::string_view kDarkCell = "\x1b[40m  \x1b[0m";
// The terminal and SVG renderings share this margin of four modules.
constexpr std::size_t kQuietZone = 4;
// The SVG picture is never smaller than this many pixels per side, so that it scans from a
// screen at ordinary zoom.
constexpr std::size_t kMinPicturePx = 512;
// Only this many leading key bytes are printed, as 16 hex digits.
constexpr std::size_t kKeyPrefixBytes = 8;
constexpr ::mode_t kImageMode = 0600;
constexpr ::mode_t kPrivateDirMode = 0700;
constexpr std::string_view kImageName = "vemri-pairing.svg";

const Error kCannotWrite = Error::protocol("cannot write the QR file");

// The picture file is created, never opened: in a shared temporary directory, a file already
// at the name may belong to another user, who could read the code or change it before it is
// scanned, or be a link or a FIFO that leads elsewhere.
int create_afresh(const std::filesystem::path& path) {
  // O_EXCL fails with EEXIST when anything is already at the name, and O_NOFOLLOW refuses a link
  // in the last component. The mode applies only to a newly created file, and the umask can narrow
  // it further.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kImageMode);
}

// A fresh name beside path, its stem followed by a random part ("vemri-pairing-x7Yq2Z.svg"),
// created owner-only; path becomes that name.
int create_beside(std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  std::string name = (path.parent_path() / path.stem()).string() + "-XXXXXX" + extension;
  // mkostemps replaces the six X's and keeps the extension as a suffix of the given length:
  // /tmp/vemri-pairing.svg becomes /tmp/vemri-pairing-XXXXXX.svg with a suffix length of 4.
  const int fd = ::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd >= 0) path = name;
  return fd;
}

// This user's own regular file, such as the picture of an earlier pairing run.
bool is_own_regular_file(const std::filesystem::path& path) {
  struct ::stat st {};
  // lstat looks at the entry itself, so a symbolic link, even one to this user's own file, is
  // never counted here and never unlinked.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void light_line(std::string& out, std::size_t cells) {
  for (std::size_t i = 0; i < cells; ++i) out += kLightCell;
  out += '\n';
}

}  // namespace

Result<qr::Code> build_code(const PairingPayload& payload) {
  const auto text = PairingPayload::encode(payload);
  if (!text) return fail(text.error());
  auto code = qr::Code::encode(*text);
  if (!code) return fail(Error::protocol("cannot build the pairing QR code"));
  return std::move(*code);
}

std::string render_qr(const qr::Code& code) {
  const std::size_t n = code.width();
  const std::size_t side = n + 2 * kQuietZone;
  std::string out;
  // Every cell is counted at a light cell's length. A version 1 code of width 21 gives a side of
  // 29: 29 lines, each of 29 cells plus a line feed.
  out.reserve(side * (side * kLightCell.size() + 1));
  for (std::size_t i = 0; i < kQuietZone; ++i) light_line(out, side);
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t i = 0; i < kQuietZone; ++i) out += kLightCell;
    for (std::size_t x = 0; x < n; ++x) out += code.dark(x, y) ? kDarkCell : kLightCell;
    for (std::size_t i = 0; i < kQuietZone; ++i) out += kLightCell;
    out += '\n';
  }
  for (std::size_t i = 0; i < kQuietZone; ++i) light_line(out, side);
  return out;
}

Result<std::string> render_qr(const PairingPayload& payload) {
  const auto code = build_code(payload);
  if (!code) return fail(code.error());
  return render_qr(*code);
}

std::string render_qr_svg(const qr::Code& code) {
  const std::size_t side = code.width() + 2 * kQuietZone;
  // Module size is 512 divided by the side, rounded up: a side of 29 gives 18 pixels per module,
  // 522 pixels in all.
  const std::size_t module_px = std::max<std::size_t>(1, (kMinPicturePx + side - 1) / side);
  return qr::render_svg(code, qr::SvgStyle{"#000", "#fff", kQuietZone, module_px});
}

Result<std::string> render_qr_svg(const PairingPayload& payload) {
  const auto code = build_code(payload);
  if (!code) return fail(code.error());
  return render_qr_svg(*code);
}

Result<std::filesystem::path> write_qr_image(const PairingPayload& payload,
                                             const std::filesystem::path& path) {
  const auto svg = render_qr_svg(payload);
  if (!svg) return fail(svg.error());
  auto written = path;
  int fd = create_afresh(written);
  // Only EEXIST counts as taken. Any other open failure skips both retries and ends as
  // kCannotWrite.
  bool taken = fd < 0 && errno == EEXIST;
  if (taken && is_own_regular_file(written) && ::unlink(written.c_str()) == 0) {
    fd = create_afresh(written);
    taken = fd < 0 && errno == EEXIST;
  }
  // If something reappears between the unlink and the second create, the picture still goes to a
  // fresh name.
  if (taken) fd = create_beside(written);
  // Every create path may leave fd negative, and validity is checked once here for all of them.
  private_file::Fd file(fd);
  if (!file.valid()) return fail(kCannotWrite);
  if (!private_file::write_all(file.get(), sshkey::wire::as_bytes(*svg)) || !file.close()) {
    ::unlink(written.c_str());
    return fail(kCannotWrite);
  }
  return written;
}

std::filesystem::path qr_image_path() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  return dir / kImageName;
}

bool others_can_replace(const std::filesystem::path& dir) {
  std::error_code ec;
  // canonical resolves links first, so the walk checks the directories the path really lands in.
  const auto real = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  const ::uid_t self = ::geteuid();
  // The walk climbs to the root. A directory owned by someone other than this user or root, or one
  // that group or others can write without the sticky bit, answers true at once.
  for (auto at = real;; at = at.parent_path()) {
    struct ::stat st {};
    if (::stat(at.c_str(), &st) != 0) return false;
    if (st.st_uid != self && st.st_uid != 0) return true;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return true;
    // The root is its own parent, which ends the walk.
    if (at == at.parent_path()) return false;
  }
}

PicturePlace picture_place() {
  const auto usual = qr_image_path();
  // When the temporary directory passes, passed_over stays empty and print_pairing says nothing
  // about it.
  if (!others_can_replace(usual.parent_path())) return {usual, std::nullopt};
  PicturePlace place{std::nullopt, usual.parent_path()};
  const auto runtime = vemri_ipc::runtime_dir::directory();
  if (!runtime) return place;
  // Missing when no vemrid has run yet; made as the daemon makes it for its sockets.
  if (::mkdir(runtime->c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return place;
  // An existing entry that is not a directory, or a runtime directory that others could change,
  // leaves path empty, and the picture is not written.
  if (!std::filesystem::is_directory(*runtime) || others_can_replace(*runtime)) return place;
  place.path = *runtime / kImageName;
  return place;
}

Status print_pairing(const PairingPayload& payload, std::ostream& out) {
  const auto picture = render_qr(payload);
  if (!picture) return fail(picture.error());
  out << *picture << '\n';
  out << "Workstation: " << payload.name << '\n';
  // A key shorter than eight bytes is printed whole.
  const auto prefix =
      std::span(payload.static_key).first(std::min(kKeyPrefixBytes, payload.static_key.size()));
  out << "Static key:  " << text::hex(prefix) << '\n';
  const auto place = picture_place();
  if (place.passed_over) {
    out << "Other users can replace files in " << text::printable(place.passed_over->string())
        << ", so the picture is not written there.\n";
  }
  // With no place, the same error as a failed write is used, so both cases end in the same
  // warning.
  const auto written = place.path ? write_qr_image(payload, *place.path)
                                  : Result<std::filesystem::path>(fail(kCannotWrite));
  if (written) {
    out << "If the code above will not scan, open: " << text::printable(written->string()) << '\n';
  } else {
    logging::warn(kLogTarget, "could not write the QR file",
                  {{"error", written.error().display()}});
  }
  out << '\n'
      << "Scan this with the Vemri app. Both devices will then show a\n"
      << "six-digit code — pairing completes only if they match.\n";
  out.flush();
  // Only a payload that cannot be encoded fails the printout; a picture that could not be written
  // does not.
  return {};
}

Status print_pairing(const PairingPayload& payload) {
  return print_pairing(payload, standard_output());
}

}  // namespace vemrid::pair
