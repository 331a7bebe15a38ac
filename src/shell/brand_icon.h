#pragma once

// The brand icon built into the desktop: the mark at every size of brand_icon_sizes, as straight
// RGBA (4 bytes a pixel, rows top down), made at build time from the brand's PNG.

#include <QIcon>
#include <QImage>

#include <span>

#include "shell/brand_icon_sizes.h"

namespace tavren {

struct BrandIconImage {
  int size = 0;                        // width and height
  const unsigned char* rgba = nullptr;  // size * size * 4 bytes
};

// Every built-in size, smallest first.
std::span<const BrandIconImage> brand_icon_images();

// The tray icon: the 64 x 64 image (16,384 bytes).
QImage tray_icon_image();
// The window icon: every built-in size.
QIcon brand_window_icon();

}  // namespace tavren
