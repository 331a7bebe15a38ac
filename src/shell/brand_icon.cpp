#include "shell/brand_icon.h"

namespace tavren {
namespace {

QImage image_of(const BrandIconImage& icon) {
  // The pixels live in the program; the image only wraps them.
  return QImage(icon.rgba, icon.size, icon.size, icon.size * 4, QImage::Format_RGBA8888);
}

}  // namespace

QImage tray_icon_image() {
  for (const auto& icon : brand_icon_images()) {
    if (icon.size == tray_icon_size) return image_of(icon);
  }
  return {};
}

QIcon brand_window_icon() {
  QIcon icon;
  for (const auto& image : brand_icon_images()) icon.addPixmap(QPixmap::fromImage(image_of(image)));
  return icon;
}

}  // namespace tavren
