/*
 * Asks the X server about windows that belong to other programs: where a process's icon sits in
 * the tray, whether one of its windows covers a point, and which icon sizes a window offers. Each
 * public function opens its own connection, reads what it needs and closes it before returning
 * plain values, so callers hold no X resources. The icon search walks the window tree from the
 * root, while the point test looks at the root's direct children alone; both match windows to a
 * process through the same property reader. Without a display they return an empty or false
 * result.
 */
#include "x11_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <functional>

namespace tavren::testing {
namespace {

// Windows of other programs come and go while they are looked at: a request about one that is
// gone fails and is skipped instead of ending this program.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display() {
  // The handler belongs to the whole process, not to one connection, and stays set after the
  // display is closed. Xlib's default handler would exit the process on the first request for a
  // vanished window.
  XSetErrorHandler(ignore_x_errors);
  return XOpenDisplay(nullptr);
}

bool has_class(Display* display, Window window, const char* name) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool matches = (hint.res_class != nullptr && std::strcmp(hint.res_class, name) == 0) ||
                       (hint.res_name != nullptr && std::strcmp(hint.res_name, name) == 0);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return matches;
}

std::optional<long> window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> pid;
  // A window without the property still gives Success, with type None, so the type and count
  // decide. Xlib hands over format 32 items as longs, even where a long has 64 bits.
  if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
  XFree(data);
  return pid;
}

// Calls `visit` for each descendant of `window`, with whether it lies inside a trayer window.
void walk(Display* display, Window window, bool inside_tray, const std::function<void(Window, bool)>& visit) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  for (unsigned int index = 0; index < count; ++index) {
    const bool in_tray = inside_tray || has_class(display, children[index], "trayer");
    // Passes the parent's state, so the panel itself is visited with false and only windows below
    // it with true.
    visit(children[index], inside_tray);
    walk(display, children[index], in_tray, visit);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

std::optional<ScreenRect> find_docked_tray_icon(pid_t pid) {
  Display* display = open_display();
  if (display == nullptr) return std::nullopt;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);
  std::optional<ScreenRect> found;
  walk(display, root, false, [&](Window window, bool inside_tray) {
    // An empty pid also compares unequal, so windows that state none are skipped.
    if (found || !inside_tray || window_pid(display, window, pid_atom) != pid) return;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes' x and y are relative to the parent, here a window within the panel, so the
    // origin is translated to root coordinates.
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    found = ScreenRect{window, x, y, attributes.width, attributes.height};
  });
  XCloseDisplay(display);
  return found;
}

bool process_window_shown_at(pid_t pid, int x, int y) {
  Display* display = open_display();
  if (display == nullptr) return false;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  bool shown = false;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) != 0) {
    for (unsigned int index = 0; index < count && !shown; ++index) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[index], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      if (window_pid(display, children[index], pid_atom) != pid) continue;
      // Children of the root already have screen coordinates. The far edges are excluded: x 100
      // with width 50 covers 100 to 149.
      shown = x >= attributes.x && x < attributes.x + attributes.width && y >= attributes.y &&
              y < attributes.y + attributes.height;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

std::vector<std::pair<long, long>> window_icon_sizes(unsigned long window) {
  std::vector<std::pair<long, long>> sizes;
  Display* display = open_display();
  if (display == nullptr) return sizes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  if (XGetWindowProperty(display, window, icon, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<const long*>(data);  // format 32 comes as longs
    // Each image is its width, its height, then one value per pixel: a 16x16 image at 0 puts the
    // next header at 258.
    for (unsigned long at = 0; at + 2 <= count;) {
      const long width = values[at], height = values[at + 1];
      if (width <= 0 || height <= 0) break;
      sizes.emplace_back(width, height);
      at += 2 + static_cast<unsigned long>(width * height);
    }
    XFree(data);
  }
  XCloseDisplay(display);
  return sizes;
}

}  // namespace tavren::testing
