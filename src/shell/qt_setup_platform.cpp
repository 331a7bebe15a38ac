/*
 * Connects the setup code to the Qt main window, its menu bar and the tray. create_main_window
 * makes the window, puts in its hooks, registers a QtShellWindow for plain code and shows the
 * window last. QtShellWindow then passes each operation on through a guarded pointer, which turns
 * null when Qt destroys the window, so late calls fail instead of reaching a deleted object.
 */
#include "shell/qt_setup_platform.h"

#include <QCoreApplication>

#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "shell/app_menu.h"
#include "shell/desktop_shell.h"
#include "shell/system_tray.h"
#include "startup/startup_threads.h"

namespace tavren {

// True means that the call was passed on to a window that still exists, not that the window system
// has carried it out. The other operations with a bool result work the same way.
bool QtShellWindow::show() {
  if (!window_) return false;
  window_->show_window();
  return true;
}

bool QtShellWindow::unminimize() {
  if (!window_) return false;
  window_->unminimize_window();
  return true;
}

bool QtShellWindow::focus() {
  if (!window_) return false;
  window_->focus_window();
  return true;
}

bool QtShellWindow::eval_script(const std::string& script) {
  if (!window_) return false;
  window_->run_script(script);
  return true;
}

bool QtShellWindow::navigate(const std::string& url) {
  if (!window_) return false;
  window_->navigate(url);
  return true;
}

// An empty address is given as none, so the caller can't tell a window without a page from a
// window that is gone.
std::optional<std::string> QtShellWindow::current_url() {
  if (!window_) return std::nullopt;
  std::string url = window_->current_url();
  if (url.empty()) return std::nullopt;
  return url;
}

std::optional<std::string> QtShellWindow::loading_url() {
  if (!window_) return std::nullopt;
  std::string url = window_->loading_url();
  if (url.empty()) return std::nullopt;
  return url;
}

bool QtShellWindow::minimize() {
  if (!window_) return false;
  window_->showMinimized();
  return true;
}

bool QtShellWindow::maximize() {
  if (!window_) return false;
  window_->showMaximized();
  return true;
}

bool QtShellWindow::unmaximize() {
  if (!window_) return false;
  window_->showNormal();
  return true;
}

// None means that there is no window, which differs from false for a window that is not maximized.
std::optional<bool> QtShellWindow::is_maximized() {
  if (!window_) return std::nullopt;
  return window_->isMaximized();
}

bool QtShellWindow::close() {
  if (!window_) return false;
  window_->close();  // the close handler hides the window instead when the preferences say so
  return true;
}

// Qt ignores this call while no event loop is running, so it has an effect only once the
// application executes.
void exit_application(int exit_code) { QCoreApplication::exit(exit_code); }

std::expected<void, std::string> QtSetupPlatform::create_main_window(const WindowDefinition& definition,
                                                                     MainWindowHandlers handlers) {
  // This platform makes one window only; a definition with another label is refused before
  // anything is created.
  if (definition.label != main_window_label) return std::unexpected(std::string(main_window_missing_text));
  auto created = shell_.create_main_window();
  if (!created) return std::unexpected(created.error());
  MainWindow* window = *created;
  ApplicationHandle& app = shell_.app();

  // The hooks go in before the window is registered and shown, so no caller can reach it through
  // the controllers without them. The navigation handler's answer is returned to the window.
  window->set_navigation_hook([navigation = std::move(handlers.navigation)](const std::string& url) {
    return navigation(url);
  });
  window->set_new_window_hook([new_window = std::move(handlers.new_window)](const std::string& url) {
    new_window(url);
  });
  // The kind of load event is dropped; the handler gets the address alone.
  window->set_page_load_hook([page_load = std::move(handlers.page_load)](const std::string& url, PageLoadEvent) {
    page_load(url);
  });
  // True lets the close go ahead. When the preferences ask for hiding, the window is hidden and
  // false keeps it alive, so its page and its QtShellWindow stay usable.
  window->set_close_request_hook([&app, window] {
    if (!hide_main_window_on_close(app, window->label())) return true;
    window->hide_window();
    return false;
  });
  app.controllers().manage<ShellWindow>(std::make_shared<QtShellWindow>(window));
  window->show_window();
  return {};
}

std::expected<void, std::string> QtSetupPlatform::install_app_menu() {
  // The namespace picks the free function; the plain name would be this method.
  return tavren::install_app_menu(shell_.app(), shell_.main_window(), shell_.context(), exit_application);
}

std::expected<std::shared_ptr<TrayStatusTarget>, std::string> QtSetupPlatform::install_tray() {
  auto controller = install_system_tray(shell_.app(), exit_application);
  if (!controller) return std::unexpected(controller.error());
  // The controller is moved into the target, so it must not be used here afterwards.
  return make_tray_status_target(shell_.app(), std::move(*controller));
}

}  // namespace tavren
