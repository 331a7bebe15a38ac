#pragma once

// The screen that the native front end shows, decided on the native side and pushed to the page,
// and the main-window operations that the Qt-free code uses.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view shell_view_event = "desktop-shell-view";

enum class ShellView : std::uint8_t { startup, settings, diagnostics };

inline constexpr std::array<std::string_view, 3> shell_view_wire_names = {"startup", "settings", "diagnostics"};
constexpr std::string_view wire_name(ShellView view) { return shell_view_wire_names[static_cast<std::size_t>(view)]; }
// The view of a wire name, compared byte for byte; none for any other text.
std::optional<ShellView> parse_shell_view(std::string_view wire_name);

// Holds the current view; starts at startup and lives as long as the process.
class ShellViewController {
 public:
  ShellView get() const { return view_.read(); }
  void set(ShellView view) { view_.replace(view); }

 private:
  Guarded<ShellView> view_{ShellView::startup};
};

std::shared_ptr<ShellViewController> get_shell_view_controller_state(ApplicationHandle& app);

// Stores the view (when the controller is managed) and then emits "desktop-shell-view" with its
// wire name as a JSON string, also when the view did not change or no controller is managed.
// Emit failures are ignored. Any thread.
void set_shell_view(ApplicationHandle& app, ShellView view);

// The main window ("main") as plain code sees it. The desktop layer registers its implementation
// in the application's controller store when it has made the window. Every operation must run
// on the main thread: use the free functions below, which carry it there. Each gives false when
// the framework refused or failed.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual bool show() = 0;
  virtual bool unminimize() = 0;
  virtual bool focus() = 0;
  // Runs a script in the window's page; its result is not looked at.
  virtual bool eval_script(const std::string& script) = 0;
  // Asks the web view to load the address; true when the request was accepted (before the page
  // has loaded).
  virtual bool navigate(const std::string& url) = 0;
  // The address the web view shows now, as the engine serialises it; none when unknown.
  virtual std::optional<std::string> current_url() = 0;
  // The address of a load that navigate() started and that has not yet committed, failed or been
  // refused, as the engine serialises it; none when no such load runs.
  virtual std::optional<std::string> loading_url() = 0;
  // The app menu's window operations; by default the framework refuses them.
  virtual bool minimize() { return false; }
  virtual bool maximize() { return false; }
  virtual bool unmaximize() { return false; }
  // Whether the window is maximized; none when that cannot be read.
  virtual std::optional<bool> is_maximized() { return std::nullopt; }
  // Asks the window to close as the user's close does: the close handler then decides.
  virtual bool close() { return false; }
};

// The registered main window, or none when it does not exist (yet).
std::shared_ptr<ShellWindow> get_main_window(ApplicationHandle& app);

// Each carried to the main thread and awaited; false when the operation failed or could not run
// there.
bool show_window(ApplicationHandle& app, ShellWindow& window);
bool unminimize_window(ApplicationHandle& app, ShellWindow& window);
bool focus_window(ApplicationHandle& app, ShellWindow& window);
bool eval_window_script(ApplicationHandle& app, ShellWindow& window, const std::string& script);
bool navigate_webview(ApplicationHandle& app, ShellWindow& window, const std::string& url);
std::optional<std::string> read_window_url(ApplicationHandle& app, ShellWindow& window);

// Shows, restores and focuses the main window, in that order, ignoring failures; nothing when
// there is no main window.
void show_main_window(ApplicationHandle& app);

}  // namespace tavren
