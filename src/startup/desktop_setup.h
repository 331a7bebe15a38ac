#pragma once

// The setup routine: run once on the main thread when the window system is ready, before any
// user event. It creates the main window, the app menu and the tray, records where the page was
// loaded from, selects the Core runtime, settles the preferences, and starts the shared Core
// warmup and the start-up threads. Only a failed main window makes it fail.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_missing_text = "The main window configuration is missing.";

class ApplicationHandle;
class TrayStatusTarget;
struct StartupServices;
struct WindowDefinition;

// The main window's three handlers, on the main thread.
struct MainWindowHandlers {
  std::function<bool(std::string_view url)> navigation;  // before each top-level navigation; true lets it proceed
  std::function<void(std::string_view url)> new_window;  // a page asked for a new window; none is ever made
  std::function<void(std::string_view url)> page_load;   // every page-load event, started and finished
};

// What setup needs of the desktop framework.
class DesktopSetupPlatform {
 public:
  virtual ~DesktopSetupPlatform() = default;
  // The process's command-line arguments, the program path first.
  virtual std::vector<std::string> command_line() const = 0;
  // Makes the web-view window of the definition with the handlers and registers it as the
  // application's main window (get_main_window); the framework's error text when it cannot.
  virtual std::expected<void, std::string> create_main_window(const WindowDefinition& definition,
                                                              MainWindowHandlers handlers) = 0;
  // Installs the application menu; the error text when it cannot.
  virtual std::expected<void, std::string> install_app_menu() = 0;
  // Creates the tray icon with its menu and registers the tray's controller; null when this build
  // has no tray (nothing failed), the error text when creating it failed.
  virtual std::expected<std::shared_ptr<TrayStatusTarget>, std::string> install_tray() = 0;
};

// Runs the setup steps; the error text of a failed main window (the process then stops).
std::expected<void, std::string> setup_desktop_app(ApplicationHandle& app, DesktopSetupPlatform& platform,
                                                   std::shared_ptr<const StartupServices> services);

// The close request of a window: true when it is the main window and the preferences (read anew,
// a missing or invalid file counting as the defaults) say to hide it instead of closing.
bool hide_main_window_on_close(ApplicationHandle& app, std::string_view window_label);

}  // namespace tavren
