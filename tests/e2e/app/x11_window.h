#pragma once

// Talking to another program's top-level window the way a window manager would.

namespace tavren::testing {

// Asks the window to close (the WM_DELETE_WINDOW message of its WM_PROTOCOLS), as a click on its
// close button does; false when the display cannot be opened.
bool request_window_close(unsigned long window);

}  // namespace tavren::testing
