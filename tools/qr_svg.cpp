// qr_svg ADDRESS OUT.svg
//
// Writes the QR code that the page's parent help shows: the phone app's download address as a
// version-4 symbol (33 x 33 modules) inside a one-module white margin, all dark modules in one
// path. The page draws it at 96 x 96 CSS pixels, so the symbol size is fixed and the error
// correction is what gives way to a longer address.

#include <qrencode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr int kVersion = 4;
constexpr int kModules = 17 + 4 * kVersion;
constexpr int kMargin = 1;
constexpr int kViewSize = kModules + 2 * kMargin;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCode = std::unique_ptr<QRcode, QrCodeFree>;

// The strongest error correction whose capacity still holds the address at version 4: a phone
// reading a screen copes with glare and scaling better the more redundancy it has.
QrCode encode_version4(const std::string& address) {
  for (QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q, QR_ECLEVEL_M, QR_ECLEVEL_L}) {
    // The version passed is a minimum: libqrencode grows the symbol when the data needs it.
    QrCode code(QRcode_encodeString(address.c_str(), kVersion, level, QR_MODE_8, 1));
    if (code && code->version == kVersion && code->width == kModules) return code;
  }
  return nullptr;
}

// Dark modules as one path of row runs, each run a closed rectangle one module high.
std::string dark_modules_path(const QRcode& code) {
  std::ostringstream d;
  for (int y = 0; y < code.width; ++y) {
    const unsigned char* row = code.data + y * code.width;
    for (int x = 0; x < code.width;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < code.width && (row[x + run] & 1) != 0) ++run;
      d << 'M' << x + kMargin << ' ' << y + kMargin << 'h' << run << "v1h-" << run << 'z';
      x += run;
    }
  }
  return d.str();
}

std::string svg_document(const QRcode& code) {
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << kViewSize << ' ' << kViewSize
      << "\" shape-rendering=\"crispEdges\">"
      << "<rect width=\"" << kViewSize << "\" height=\"" << kViewSize << "\" fill=\"#FFFFFF\"/>"
      << "<path fill=\"#121417\" d=\"" << dark_modules_path(code) << "\"/></svg>\n";
  return svg.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qr_svg ADDRESS OUT.svg\n";
    return 2;
  }
  const std::string address = argv[1];
  const std::string out_path = argv[2];

  QrCode code = encode_version4(address);
  if (!code) {
    std::cerr << "qr_svg: \"" << address << "\" (" << address.size()
              << " bytes) does not fit a version-" << kVersion << " QR code (" << kModules << " x "
              << kModules << " modules) even at the lowest error correction\n";
    return 1;
  }

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << svg_document(*code);
  out.close();
  if (!out) {
    std::cerr << "qr_svg: cannot write " << out_path << '\n';
    std::remove(out_path.c_str());
    return 1;
  }
  return 0;
}
