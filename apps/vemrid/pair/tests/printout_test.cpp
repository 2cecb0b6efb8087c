/*
 * Tests the pairing printout: how the workstation name is cleaned, how build_payload takes its key
 * from a WorkstationIdentityStore, the terminal and SVG drawings of the QR code, where
 * write_qr_image puts the picture file, and print_pairing, which joins these into one printed
 * block. Small helpers make a fixed sample payload and read files and lines back, so each test
 * compares exact bytes. Some tests give files and directories to uid 65534, so they need the right
 * to chown. The print_pairing tests choose the picture's location through TMPDIR and
 * XDG_RUNTIME_DIR.
 */
#include "vemrid/pair/printout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "log/log.hpp"
#include "test_support/child_process.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "tmpdir.hpp"

namespace {

namespace fs = std::filesystem;
using vemri_agent::identity::WorkstationIdentityStore;
using vemri_core::Bytes;
using vemri_protocol::pairing::PairingPayload;
using namespace std::chrono_literals;

// Each cell string is 11 bytes: a five-byte escape, two spaces and a four-byte reset. This is why
// RenderQr expects lines of side * 11 bytes and slices them in 11-byte steps.
constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";
constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Reads the whole file in binary mode, so every byte is compared exactly. A missing file gives an
// empty string rather than a failure.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on '\n' with getline, so a final newline adds no empty last line. A picture of N rows
// therefore gives N lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The key bytes run 0xa0, 0xa1, … 0xbf, so the first eight bytes in hex are "a0a1a2a3a4a5a6a7".
// The print_pairing tests expect exactly that text on the "Static key:" line. The nonce is sixteen
// bytes of 0x5c.
PairingPayload sample_payload(std::string name = "desk") {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return PairingPayload{key, Bytes(16, 0x5c), std::move(name)};
}

using pair_test::TmpdirOverride;

TEST(WorkstationName, CleansTheHostName) {
  const struct {
    std::optional<std::string> host;
    std::string expected;
  } cases[] = {
      {"desk", "desk"},
      {"my\thost", "myhost"},
      {"\x1b[31mred", "[31mred"},
      {"a\xc2\x85"
       "b\x7f",
       "ab"},  // U+0085 and DEL are both of category Cc
      {std::string(70, 'w'), std::string(64, 'w')},
      // 22 euro signs are 66 bytes: the cut falls on the last whole character within 64.
      {repeat("\xe2\x82\xac", 22), repeat("\xe2\x82\xac", 21)},
      {"\t\n\x1b", ""},  // nothing but control characters: empty, no fallback
      {"\xff\xfe", "workstation"},
      {std::nullopt, "workstation"},
  };
  // The cases show that control characters are dropped one by one and the printable rest is kept,
  // so only the escape byte goes from "\x1b[31mred". Names are cut to at most 64 bytes. A name
  // made only of control characters stays empty, while a missing host name becomes "workstation".
  for (const auto& c : cases) {
    // Turns the owned optional string into the optional view that workstation_name takes, keeping
    // nullopt as nullopt.
    const auto host = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    EXPECT_EQ(vemrid::pair::workstation_name(host), c.expected) << c.host.value_or("(none)");
  }
}

TEST(BuildPayload, CarriesTheStoredKeyAFreshNonceAndTheName) {
  test_support::TempDir dir;
  auto store = WorkstationIdentityStore::open(dir.path() / "state");
  ASSERT_TRUE(store);
  // One call passes a name and the other passes nullopt. This shows that the name goes through the
  // same cleaning as workstation_name, with the tab dropped and the fallback used.
  auto first = vemrid::pair::build_payload(*store, "lab\tbox");
  auto second = vemrid::pair::build_payload(*store, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  auto identity = store->identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(first->static_key, Bytes(identity->public_key().begin(), identity->public_key().end()));
  // Both payloads carry the same stored public key, so the key is read from the store and not made
  // again. The nonces must differ, so each call draws a new one.
  EXPECT_EQ(second->static_key, first->static_key);
  EXPECT_EQ(first->nonce.size(), 16u);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(first->name,
            "lab"
            "box");
  EXPECT_EQ(second->name, "workstation");
  // A name of 64 multi-byte characters' worth still encodes.
  auto wide = vemrid::pair::build_payload(*store, repeat("\xc3\xa9", 40));
  // Forty two-byte characters make 80 bytes. The cut at 64 bytes keeps 32 whole characters, and
  // the payload still encodes at that length.
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->name.size(), 64u);
  EXPECT_TRUE(PairingPayload::encode(*wide));

  // With no name argument, the name comes from host_name() passed through workstation_name,
  // falling back when no host name is found.
  auto real = vemrid::pair::build_payload(*store);
  ASSERT_TRUE(real);
  const auto host = vemrid::pair::host_name();
  EXPECT_EQ(real->name, vemrid::pair::workstation_name(host ? std::optional<std::string_view>(*host)
                                                            : std::nullopt));
}

TEST(BuildPayload, FailsWithTheStoreError) {
  test_support::TempDir dir;
  auto store = WorkstationIdentityStore::open(dir.path() / "state");
  ASSERT_TRUE(store);
  // A key file that is not a key: the store refuses it and never replaces it.
  std::ofstream(dir.path() / "state" / "workstation.key") << "short";
  const auto payload = vemrid::pair::build_payload(*store, "desk");
  ASSERT_FALSE(payload);
  // The error must be the store's own error, passed through without change.
  EXPECT_EQ(payload.error(), store->identity().error());
}

TEST(RenderQr, DrawsTheModulesInsideAFourCellQuietZone) {
  const auto payload = sample_payload();
  const auto code = vemrid::pair::build_code(payload);
  ASSERT_TRUE(code);
  const auto picture = vemrid::pair::render_qr(payload);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->back(), '\n');
  const std::size_t n = code->width();
  // The quiet zone is four cells on each side. For a code 25 modules wide, that gives 33 rows of
  // 33 cells, each row 363 bytes.
  const std::size_t side = n + 8;
  const auto lines = lines_of(*picture);
  ASSERT_EQ(lines.size(), side);
  for (std::size_t row = 0; row < side; ++row) {
    const auto& line = lines[row];
    ASSERT_EQ(line.size(), side * 11) << "line " << row;
    for (std::size_t col = 0; col < side; ++col) {
      // Only cells inside the quiet zone can be dark, and they map back to module coordinates by
      // taking 4 from each. Everything outside prints as light.
      const bool inside = row >= 4 && row < n + 4 && col >= 4 && col < n + 4;
      const bool dark = inside && code->dark(col - 4, row - 4);
      EXPECT_EQ(line.substr(col * 11, 11), dark ? kDark : kLight) << row << "," << col;
    }
  }
}

TEST(RenderQrSvg, ModulesFillAtLeast512Pixels) {
  const struct {
    std::size_t text_length;
    std::size_t width;
    std::string module;
    std::string size;
  } cases[] = {
      {30, 25, "h16v16", "528"},
      {300, 57, "h8v8", "520"},
  };
  for (const auto& c : cases) {
    const auto code = qr::Code::encode(std::string(c.text_length, 'A'));
    ASSERT_TRUE(code);
    ASSERT_EQ(code->width(), c.width);
    const auto svg = vemrid::pair::render_qr_svg(*code);
    EXPECT_NE(svg.find("width=\"" + c.size + "\" height=\"" + c.size + "\""), std::string::npos)
        << svg.substr(0, 300);
    EXPECT_NE(svg.find("viewBox=\"0 0 " + c.size + " " + c.size + "\""), std::string::npos);
    EXPECT_NE(svg.find(c.module), std::string::npos);
    // The first dark module is the top-left finder corner, four modules in.
    const auto offset = std::to_string(4 * std::stoul(c.module.substr(1)));
    EXPECT_NE(svg.find("M" + offset + " " + offset + c.module), std::string::npos);
  }
}

// The picture file decodes, through a real rasteriser and a real QR reader, to the payload.
TEST(WriteQrImage, ScansBackToThePayloadText) {
  test_support::TempDir dir;
  const auto payload = sample_payload("scan me");
  const auto svg = dir.path() / "code.svg";
  const auto png = dir.path() / "code.png";
  const auto written = vemrid::pair::write_qr_image(payload, svg);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, svg);
  struct ::stat st {};
  ASSERT_EQ(::stat(svg.c_str(), &st), 0);
  // The picture file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // These are outside tools at fixed paths, so the test needs them installed. The 60-second wait
  // bounds each tool.
  auto convert = test_support::ChildProcess::spawn(
      {"/usr/bin/rsvg-convert", "-o", png.string(), svg.string()});
  ASSERT_EQ(convert.wait(60s), 0);
  const auto out = dir.path() / "zbar.out";
  test_support::SpawnOptions options;
  options.stdout_file = out;
  options.stderr_file = dir.path() / "zbar.err";  // it looks for a session bus, harmlessly
  auto zbar = test_support::ChildProcess::spawn(
      {"/usr/bin/zbarimg", "--quiet", "--raw", png.string()}, options);
  ASSERT_EQ(zbar.wait(60s), 0);
  // zbarimg with --raw prints the decoded text followed by a newline, so the expected text is the
  // encoded payload plus "\n".
  EXPECT_EQ(contents(out), *PairingPayload::encode(payload) + "\n");
}

// This user's own earlier picture (or any file of this user's) goes, and a new file takes its
// name: nothing is ever written into a file that is already there.
TEST(WriteQrImage, ReplacesAnEarlierPicture) {
  test_support::TempDir dir;
  const auto path = dir.path() / "vemri-pairing.svg";
  // A long 0644 file at the path comes first. Afterwards the contents must equal the new SVG
  // exactly, with no tail left from the 100000 bytes, and the mode must be 0600. So a new file
  // replaced the old one rather than being written into it.
  std::ofstream(path) << std::string(100000, 'x');
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(vemrid::pair::write_qr_image(sample_payload("one"), path));
  const auto written = vemrid::pair::write_qr_image(sample_payload("two"), path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, path);
  EXPECT_EQ(contents(path), *vemrid::pair::render_qr_svg(sample_payload("two")));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0600));
}

// What is at the path and not this user's own file (another user's file planted in a shared
// temporary directory, a link, a FIFO) is left as it is; the picture goes to a fresh name
// beside it, created owner-only.
TEST(WriteQrImage, LeavesWhatIsAlreadyThereAndWritesBesideIt) {
  test_support::TempDir dir;
  const auto target = dir.path() / "target";
  const auto link = dir.path() / "link.svg";
  const auto fifo = dir.path() / "fifo.svg";
  const auto dangling = dir.path() / "dangling.svg";
  const auto planted = dir.path() / "planted.svg";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, link);
  fs::create_symlink(dir.path() / "missing", dangling);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(planted) << "another user's";
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  // uid and gid 65534 stand for some other user, so the file is not this user's own.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0) << "needs the right to give files away";
  const auto svg = *vemrid::pair::render_qr_svg(sample_payload());
  for (const auto& path : {link, dangling, fifo, planted}) {
    SCOPED_TRACE(path.filename().string());
    const auto written = vemrid::pair::write_qr_image(sample_payload(), path);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->parent_path(), dir.path());
    // The new name keeps the stem, adds a hyphen and six more characters, and keeps ".svg". For
    // example, "link.svg" (8 bytes) becomes a 15-byte name in the same directory.
    EXPECT_TRUE(written->filename().string().starts_with(path.stem().string() + "-"));
    EXPECT_EQ(written->extension(), ".svg");
    EXPECT_EQ(written->filename().string().size(), path.filename().string().size() + 7);
    struct ::stat st {};
    ASSERT_EQ(::lstat(written->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // lstat, not stat, so a link left at the new name would fail the S_ISREG check instead of
    // being followed.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(contents(*written), svg);
  }
  // The link target keeps its text, the dangling link's target is never created, the FIFO stays a
  // FIFO, and the planted file keeps both its text and its 0666 mode.
  EXPECT_EQ(contents(target), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(contents(planted), "another user's");
  EXPECT_EQ(fs::status(planted).permissions() & fs::perms::mask, fs::perms(0666));

  // With no directory to create a file in, the result is an error.
  const auto nowhere =
      vemrid::pair::write_qr_image(sample_payload(), dir.path() / "no-dir" / "x.svg");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().display(), "protocol violation: cannot write the QR file");
}

TEST(QrImagePath, FollowsTmpdir) {
  {
    TmpdirOverride tmp("/some/where");
    EXPECT_EQ(vemrid::pair::qr_image_path(), "/some/where/vemri-pairing.svg");
  }
  {
    TmpdirOverride tmp("");
    // An empty TMPDIR counts as unset, so the path falls back to /tmp.
    EXPECT_EQ(vemrid::pair::qr_image_path(), "/tmp/vemri-pairing.svg");
  }
}

// This text ends every print_pairing output. It follows the path line when a picture was written,
// and comes straight after the key line otherwise.
std::string instructions() {
  return "\nScan this with the Vemri app. Both devices will then show a\n"
         "six-digit code — pairing completes only if they match.\n";
}

TEST(PrintPairing, PrintsPictureNameKeyPathAndInstructions) {
  test_support::TempDir dir;
  TmpdirOverride tmp(dir.path());
  logging::Capture capture;
  const auto payload = sample_payload();
  std::ostringstream out;
  ASSERT_TRUE(vemrid::pair::print_pairing(payload, out));
  const auto path = dir.path() / "vemri-pairing.svg";
  // The printed block has a fixed order: the terminal QR, a blank line, the name, the first eight
  // key bytes in hex, the picture path, then the instructions.
  EXPECT_EQ(out.str(), *vemrid::pair::render_qr(payload) + "\nWorkstation: desk\n" +
                           "Static key:  a0a1a2a3a4a5a6a7\n" +
                           "If the code above will not scan, open: " + path.string() + "\n" +
                           instructions());
  EXPECT_EQ(contents(path), *vemrid::pair::render_qr_svg(payload));
  // A successful write logs no warning.
  EXPECT_EQ(capture.count("could not write the QR file"), 0u);
}

// Another user's file at the picture's name in a shared temporary directory receives nothing;
// the path line names the file the picture was written to.
TEST(PrintPairing, NamesTheFileThePictureWentTo) {
  test_support::TempDir dir;
  TmpdirOverride tmp(dir.path());
  const auto planted = dir.path() / "vemri-pairing.svg";
  std::ofstream(planted) << "planted";
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0) << "needs the right to give files away";
  const auto payload = sample_payload();
  std::ostringstream out;
  ASSERT_TRUE(vemrid::pair::print_pairing(payload, out));
  const auto lines = lines_of(out.str());
  const std::string prefix = "If the code above will not scan, open: ";
  const auto path_line = std::ranges::find_if(
      lines, [&](const std::string& line) { return line.starts_with(prefix); });
  ASSERT_NE(path_line, lines.end()) << out.str();
  // The path is taken from the printed line, so it checks the name print_pairing reports, not one
  // the test works out.
  const fs::path written = path_line->substr(prefix.size());
  EXPECT_NE(written, planted);
  EXPECT_EQ(written.parent_path(), dir.path());
  EXPECT_EQ(contents(written), *vemrid::pair::render_qr_svg(payload));
  EXPECT_EQ(contents(planted), "planted");
}

// Where another user could swap the picture for one of their own before it is scanned, it is
// not written: it goes to the private runtime directory, and one line says why.
TEST(PrintPairing, KeepsThePictureOutOfATemporaryDirectoryOthersCanChange) {
  test_support::TempDir root;
  // ScopedEnv handles TMPDIR and XDG_RUNTIME_DIR here, and the loop sets both again for each case.
  const test_support::ScopedEnv tmpdir{"TMPDIR"};
  const test_support::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR"};
  const auto runtime = root.path() / "run";
  fs::create_directory(runtime);
  const auto payload = sample_payload();
  const auto printed = [&](const std::string& lines) {
    return *vemrid::pair::render_qr(payload) + "\nWorkstation: desk\n" +
           "Static key:  a0a1a2a3a4a5a6a7\n" + lines + instructions();
  };
  const auto passed_over = [](const fs::path& dir) {
    return "Other users can replace files in " + dir.string() +
           ", so the picture is not written there.\n";
  };
  const struct {
    const char* name;
    ::mode_t mode;         // of the temporary directory
    bool another_users;    // owned by another user
    ::mode_t parent_mode;  // of the directory that holds it, this user's
    // The expected value follows a rule. The directory is passed over if anyone other than this
    // user can write in it without the sticky bit, if another user owns it, or if its parent is
    // open to all. A sticky directory this user owns is kept, even when it is open to all.
    bool passed_over;
  } cases[] = {
      {"this user's own", 0700, false, 0700, false},
      {"open to all with the sticky bit", 01777, false, 0755, false},
      {"open to its group with the sticky bit", 01770, false, 0755, false},
      {"open to all without the sticky bit", 0777, false, 0755, true},
      {"open to its group without the sticky bit", 0770, false, 0755, true},
      {"another user's, with the sticky bit", 01777, true, 0755, true},
      {"another user's, closed to others", 0755, true, 0755, true},
      {"this user's, in a directory open to all", 0700, false, 0777, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered parent, so the modes of one case never reach another.
    const auto parent = root.path() / std::to_string(n++);
    const auto tmp = parent / "tmp";
    fs::create_directories(tmp);
    // The parent's mode is set before the tmp directory's, so each case controls both levels on
    // its own.
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), c.mode), 0);
    if (c.another_users) {
      ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0) << "needs the right to give files away";
    }
    tmpdir.set(tmp.string());
    runtime_dir.set(runtime.string());
    const auto private_picture = runtime / "vemri" / "vemri-pairing.svg";
    // The private picture from an earlier case is removed, so contents() below reads what this
    // call wrote.
    fs::remove(private_picture);
    std::ostringstream out;
    ASSERT_TRUE(vemrid::pair::print_pairing(payload, out));
    const auto picture = c.passed_over ? private_picture : tmp / "vemri-pairing.svg";
    // The explanation line appears only when the temporary directory was passed over, just before
    // the path line.
    const std::string why = c.passed_over ? passed_over(tmp) : "";
    EXPECT_EQ(out.str(),
              printed(why + "If the code above will not scan, open: " + picture.string() + "\n"));
    EXPECT_EQ(contents(picture), *vemrid::pair::render_qr_svg(payload));
    EXPECT_EQ(fs::exists(tmp / "vemri-pairing.svg"), !c.passed_over);
  }
  // Made for the picture when no vemrid had made it yet, owner-only as for the sockets.
  EXPECT_EQ(fs::status(runtime / "vemri").permissions() & fs::perms::mask, fs::perms(0700));

  // Nowhere private to go: no runtime directory named, or one that others can change too.
  const auto open = root.path() / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  tmpdir.set(open.string());
  // When XDG_RUNTIME_DIR is unset, or points at the same open directory, there is nowhere private
  // to write. The picture is then skipped, with a single Warn log and no path line.
  for (const auto& runtime_value : {std::optional<fs::path>(), std::optional<fs::path>(open)}) {
    SCOPED_TRACE(runtime_value.value_or("(unset)").string());
    if (runtime_value) {
      runtime_dir.set(runtime_value->string());
    } else {
      runtime_dir.unset();
    }
    logging::Capture capture;
    std::ostringstream out;
    ASSERT_TRUE(vemrid::pair::print_pairing(payload, out));
    EXPECT_EQ(out.str(), printed(passed_over(open)));
    EXPECT_EQ(capture.count("could not write the QR file", logging::Level::Warn), 1u);
    // Nothing is written in the open directory, either at the usual name or in a "vemri"
    // subdirectory.
    EXPECT_FALSE(fs::exists(open / "vemri-pairing.svg"));
    EXPECT_FALSE(fs::exists(open / "vemri" / "vemri-pairing.svg"));
  }
}

TEST(PrintPairing, GoesOnWithoutThePictureFile) {
  test_support::TempDir dir;
  // A TMPDIR that does not exist makes the write fail, but print_pairing still succeeds.
  TmpdirOverride tmp(dir.path() / "missing");
  logging::Capture capture;
  const auto payload = sample_payload("");
  std::ostringstream out;
  ASSERT_TRUE(vemrid::pair::print_pairing(payload, out));
  // An empty name prints as "Workstation: " with nothing after it. The path line is left out
  // because no file was written.
  EXPECT_EQ(out.str(), *vemrid::pair::render_qr(payload) + "\nWorkstation: \n" +
                           "Static key:  a0a1a2a3a4a5a6a7\n" + instructions());
  const auto warned = capture.find("could not write the QR file", logging::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  // The warning is logged under the "vemrid::pair" target, with the write error's display text in
  // its "error" field.
  EXPECT_EQ(warned[0].target, "vemrid::pair");
  ASSERT_TRUE(warned[0].field("error"));
  EXPECT_EQ(*warned[0].field("error"), "protocol violation: cannot write the QR file");
}

TEST(PrintPairing, PrintsNothingWhenThePayloadDoesNotEncode) {
  auto payload = sample_payload();
  // A 31-byte key fails the 32-byte rule when the payload is encoded.
  payload.static_key.resize(31);
  std::ostringstream out;
  const auto printed = vemrid::pair::print_pairing(payload, out);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().display(),
            "protocol violation: workstation static key must be 32 bytes");
  // Encoding is checked before anything is printed, so a failure leaves the stream empty.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
