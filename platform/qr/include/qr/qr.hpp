#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// QR codes over libqrencode: error-correction level M, the smallest normal version that holds
// the text, and access to the module grid; plus an SVG renderer of our own.
namespace qr {

class Code {
 public:
  // None when the text fits no QR version at level M, holds a NUL character, or the encoder
  // fails.
  static std::optional<Code> encode(std::string_view text);

  // Modules per side.
  std::size_t width() const { return width_; }
  // The QR version (1 to 40) the encoder chose.
  int version() const { return version_; }
  bool dark(std::size_t x, std::size_t y) const { return modules_[y * width_ + x]; }

 private:
  Code(std::size_t width, int version, std::vector<bool> modules)
      : width_(width), version_(version), modules_(std::move(modules)) {}

  std::size_t width_;
  int version_;
  std::vector<bool> modules_;
};

struct SvgStyle {
  std::string dark = "#000";
  std::string light = "#fff";
  std::size_t quiet_zone = 4;  // modules of light border on every side
  std::size_t module_px = 1;   // side of one module in pixels
};

// An SVG 1.1 document: the whole picture in the light colour, one path of the dark colour over
// the dark modules, crisp edges.
std::string render_svg(const Code& code, const SvgStyle& style);

}  // namespace qr
