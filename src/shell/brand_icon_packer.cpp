// Build tool: scales the brand mark (a PNG) to every size of brand_icon.h and writes them as a C++
// source of straight RGBA bytes, so that the desktop shows its icon without decoding an image.
// Usage: brand_icon_packer <mark.png> <output.cpp>

#include <QImage>

#include <cstdio>
#include <fstream>
#include <string>

#include "shell/brand_icon_sizes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brand_icon_packer <mark.png> <output.cpp>\n");
    return 2;
  }
  QImage mark;
  if (!mark.load(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "brand_icon_packer: cannot read %s\n", argv[1]);
    return 1;
  }
  mark = mark.convertToFormat(QImage::Format_RGBA8888);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Made by brand_icon_packer from the brand mark; do not edit.\n"
         "#include \"shell/brand_icon.h\"\n\nnamespace tavren {\nnamespace {\n";
  for (const int size : tavren::brand_icon_sizes) {
    const QImage scaled = mark.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_RGBA8888);
    if (scaled.width() != size || scaled.height() != size) {
      std::fprintf(stderr, "brand_icon_packer: the mark is not square\n");
      return 1;
    }
    out << "constexpr char pixels_" << size << "[] =";
    char escaped[8];
    for (int y = 0; y < size; ++y) {
      const uchar* row = scaled.constScanLine(y);
      out << "\n    \"";
      for (int x = 0; x < size * 4; ++x) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", row[x]);
        out << escaped;
      }
      out << '"';
    }
    out << ";\n";
  }
  out << "const BrandIconImage images[] = {\n";
  for (const int size : tavren::brand_icon_sizes) {
    out << "    {" << size << ", reinterpret_cast<const unsigned char*>(pixels_" << size << ")},\n";
  }
  out << "};\n}  // namespace\n\nstd::span<const BrandIconImage> brand_icon_images() { return images; }\n\n"
         "}  // namespace tavren\n";
  out.close();
  return out ? 0 : 1;
}
