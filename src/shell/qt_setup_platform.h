#pragma once

// What setup needs of the desktop framework, over Qt: the main window with its handlers, and the
// main window as the plain code sees it.

#include <QPointer>

#include <optional>
#include <string>
#include <vector>

#include "app/shell_view.h"
#include "shell/main_window.h"
#include "startup/desktop_setup.h"

namespace tavren {

class DesktopShell;

// Ends the application through the event loop with the code (run_desktop_app then ends the
// Core commands that still run and the process).
void exit_application(int exit_code);

// The main window's operations for plain code; each gives false (or none) once the window is gone.
// Main thread only: plain code reaches it through the functions of shell/shell_view.h.
class QtShellWindow : public ShellWindow {
 public:
  explicit QtShellWindow(MainWindow* window) : window_(window) {}

  bool show() override;
  bool unminimize() override;
  bool focus() override;
  bool eval_script(const std::string& script) override;
  bool navigate(const std::string& url) override;
  std::optional<std::string> current_url() override;
  std::optional<std::string> loading_url() override;
  bool minimize() override;
  bool maximize() override;
  bool unmaximize() override;
  std::optional<bool> is_maximized() override;
  bool close() override;

 private:
  QPointer<MainWindow> window_;
};

class QtSetupPlatform : public DesktopSetupPlatform {
 public:
  QtSetupPlatform(DesktopShell& shell, std::vector<std::string> arguments)
      : shell_(shell), arguments_(std::move(arguments)) {}

  std::vector<std::string> command_line() const override { return arguments_; }
  // Makes the window "main", puts in the three handlers and the close handler (hide instead of
  // close when the preferences say so), registers it as the ShellWindow and shows it.
  std::expected<void, std::string> create_main_window(const WindowDefinition& definition,
                                                      MainWindowHandlers handlers) override;
  // The main window's menu bar (shell/app_menu.h).
  std::expected<void, std::string> install_app_menu() override;
  // The tray icon and its menu (shell/system_tray.h), with its TrayController registered.
  std::expected<std::shared_ptr<TrayStatusTarget>, std::string> install_tray() override;

 private:
  DesktopShell& shell_;
  std::vector<std::string> arguments_;
};

}  // namespace tavren
