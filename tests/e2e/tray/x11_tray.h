#pragma once

// The program's icon as an XEmbed system tray holds it, found the way a person sees it: a window
// of that process docked inside the tray's panel.

#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

namespace tavren::testing {

struct ScreenRect {
  unsigned long window = 0;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// The window of the process (by _NET_WM_PID) that sits inside the panel of the running tray
// (WM_CLASS "trayer"), with its place on the screen; none while it is not docked.
std::optional<ScreenRect> find_docked_tray_icon(pid_t pid);

// Whether a top-level window of the process is on the screen (mapped) over the point: a menu
// that has been reported shown is there to be clicked.
bool process_window_shown_at(pid_t pid, int x, int y);

// The sizes (width, height) of the images in a window's icon (_NET_WM_ICON), as a desktop reads
// them to pick the one it needs.
std::vector<std::pair<long, long>> window_icon_sizes(unsigned long window);

}  // namespace tavren::testing
