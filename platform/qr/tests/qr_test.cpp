/*
 * Checks version choice at level M, refusal of oversized or NUL-bearing text, the geometry and
 * colours of the SVG, and a full round trip through the rsvg-convert and zbarimg command-line
 * tools.
 */
#include "qr/qr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Returns all the command writes to standard output, read in 512-byte chunks until fread yields
// nothing; empty when popen fails.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return out;
  std::array<char, 512> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

TEST(QrCode, PicksTheSmallestVersionAtLevelM) {
  // Version 1-M holds 20 alphanumeric characters; 21 need version 2 (width 25).
  auto small = qr::Code::encode("ABCDEFGHIJKLMNOPQRST");
  auto larger = qr::Code::encode("ABCDEFGHIJKLMNOPQRSTU");
  ASSERT_TRUE(small && larger);
  EXPECT_EQ(small->version(), 1);
  EXPECT_EQ(small->width(), 21u);
  EXPECT_EQ(larger->version(), 2);
  EXPECT_EQ(larger->width(), 25u);
}

TEST(QrCode, RefusesTextThatFitsNoVersion) {
  // Three thousand 8-bit characters exceed what even version 40 holds at level M.
  EXPECT_FALSE(qr::Code::encode(std::string(3000, 'x')).has_value());
}

TEST(QrCode, RefusesTextWithANulRatherThanCuttingItShort) {
  using namespace std::string_view_literals;
  // The sv literal keeps the bytes after the NUL inside the view, where a plain string literal
  // would end at it.
  EXPECT_FALSE(qr::Code::encode("VEMRI1:\0ABC"sv).has_value());
}

TEST(QrSvg, HasTheRequestedGeometryAndColours) {
  auto code = qr::Code::encode("VEMRI1:ABC");
  ASSERT_TRUE(code);
  const auto svg =
      qr::render_svg(*code, {.dark = "#000", .light = "#fff", .quiet_zone = 4, .module_px = 16});
  // Four quiet-zone modules on each side add 8 to the width before scaling by 16, so a 21-module
  // code gives a side of 464.
  const auto side = std::to_string((code->width() + 8) * 16);
  EXPECT_TRUE(svg.starts_with("<?xml"));
  EXPECT_NE(svg.find("width=\"" + side + "\" height=\"" + side + "\""), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 " + side + " " + side + "\""), std::string::npos);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("<path fill=\"#000\""), std::string::npos);
}

// A real decoder must read back exactly the encoded text from the rendered picture.
TEST(QrSvg, DecodesWithZbarimg) {
  const std::string text = "VEMRI1:AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYUCULBOGAZDINRYHI6D4QCAAAAAAA";
  auto code = qr::Code::encode(text);
  ASSERT_TRUE(code);
  const auto dir = fs::temp_directory_path() / ("qr_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "code.svg") << qr::render_svg(*code, {.module_px = 8});
  const auto svg = (dir / "code.svg").string();
  const auto png = (dir / "code.png").string();
  // The SVG is rasterised to PNG for zbarimg to scan; a nonzero exit status stops the test here.
  ASSERT_EQ(std::system(("rsvg-convert -o '" + png + "' '" + svg + "'").c_str()), 0);
  // With --raw zbarimg prints only the decoded text followed by a newline, so any extra or altered
  // character fails.
  EXPECT_EQ(run("zbarimg --quiet --raw '" + png + "' 2>/dev/null"), text + "\n");
  fs::remove_all(dir);
}

}  // namespace
