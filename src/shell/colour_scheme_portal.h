#pragma once

// Reads the desktop's colour-scheme preference and hands it to the web engine before it starts.

namespace tavren {

// The settings portal's "org.freedesktop.appearance" "color-scheme" over the session bus (within a
// short deadline), else the GTK theme's dark variant; a dark preference is added to the web
// engine's flags (QTWEBENGINE_CHROMIUM_FLAGS, after the user's own). Call on the main thread after
// the application object exists and before the first web view.
void apply_desktop_colour_scheme();

}  // namespace tavren
