#pragma once

#include <array>

namespace tavren {

// The sizes of the brand icon built into the desktop, in pixels: what desktops ask of a window
// icon, and the tray icon's 64.
inline constexpr std::array<int, 8> brand_icon_sizes = {16, 22, 24, 32, 48, 64, 128, 256};
inline constexpr int tray_icon_size = 64;

}  // namespace tavren
