#include "shell/qt_setup_platform.h"

#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "shell/desktop_shell.h"

namespace tavren {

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

std::expected<void, std::string> QtSetupPlatform::create_main_window(const WindowDefinition& definition,
                                                                     MainWindowHandlers handlers) {
  if (definition.label != main_window_label) return std::unexpected(std::string(main_window_missing_text));
  auto created = shell_.create_main_window();
  if (!created) return std::unexpected(created.error());
  MainWindow* window = *created;
  ApplicationHandle& app = shell_.app();

  window->set_navigation_hook([navigation = std::move(handlers.navigation)](const std::string& url) {
    return navigation(url);
  });
  window->set_new_window_hook([new_window = std::move(handlers.new_window)](const std::string& url) {
    new_window(url);
  });
  window->set_page_load_hook([page_load = std::move(handlers.page_load)](const std::string& url, PageLoadEvent) {
    page_load(url);
  });
  window->set_close_request_hook([&app, window] {
    if (!hide_main_window_on_close(app, window->label())) return true;
    window->hide_window();
    return false;
  });
  app.controllers().manage<ShellWindow>(std::make_shared<QtShellWindow>(window));
  window->show_window();
  return {};
}

std::expected<void, std::string> QtSetupPlatform::install_app_menu() { return {}; }

std::expected<std::shared_ptr<TrayStatusTarget>, std::string> QtSetupPlatform::install_tray() {
  return std::shared_ptr<TrayStatusTarget>();
}

}  // namespace tavren
