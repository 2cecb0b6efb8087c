#include "qr/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace qr {

std::optional<Code> Code::encode(std::string_view text) {
  // The encoder reads a terminated string: an embedded NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  // Version 0 asks for the smallest version that holds the text; case-sensitive 8-bit hint lets
  // the encoder choose its own segment modes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> raw(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!raw || raw->width <= 0) return std::nullopt;
  const auto width = static_cast<std::size_t>(raw->width);
  std::vector<bool> modules(width * width);
  for (std::size_t i = 0; i < modules.size(); ++i) modules[i] = (raw->data[i] & 0x01) != 0;
  return Code(width, raw->version, std::move(modules));
}

std::string render_svg(const Code& code, const SvgStyle& style) {
  const std::size_t s = style.module_px == 0 ? 1 : style.module_px;
  const std::size_t side = (code.width() + 2 * style.quiet_zone) * s;
  const std::string size = std::to_string(side);

  std::string path;
  for (std::size_t y = 0; y < code.width(); ++y) {
    for (std::size_t x = 0; x < code.width(); ++x) {
      if (!code.dark(x, y)) continue;
      path += 'M' + std::to_string((x + style.quiet_zone) * s) + ' ' +
              std::to_string((y + style.quiet_zone) * s) + 'h' + std::to_string(s) + 'v' +
              std::to_string(s) + 'h' + '-' + std::to_string(s) + 'z';
    }
  }

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size +
         "\" height=\"" + size + "\" viewBox=\"0 0 " + size + ' ' + size +
         "\" shape-rendering=\"crispEdges\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size + "\" fill=\"" +
         style.light + "\"/>\n";
  svg += "<path fill=\"" + style.dark + "\" d=\"" + path + "\"/>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace qr
