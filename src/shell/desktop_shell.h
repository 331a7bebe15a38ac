#pragma once

#include <QObject>

#include <expected>
#include <memory>
#include <string>

#include "core/ipc_call.h"
#include "startup/desktop_setup.h"

class QWebEngineProfile;

namespace tavren {

struct ApplicationContext;
struct IpcShared;
class AppSchemeHandler;
class ApplicationHandle;
class IpcTransport;
class MainWindow;
class QtApplicationHandle;


// The desktop framework layer: the web profile of the main window with the application's scheme
// and transport, the application handle and the main window. Made on the main thread after the
// application object; lives until the event loop ends.
class DesktopShell : public QObject {
 public:
  explicit DesktopShell(const ApplicationContext& context);
  ~DesktopShell() override;

  ApplicationHandle& app();
  QtApplicationHandle& qt_app() { return *app_; }
  const ApplicationContext& context() const { return context_; }

  // The one handler of the page's commands.
  void set_command_handler(IpcCommandHandler handler);

  // Makes the window "main" from its definition (hidden until shown) and loads the application's
  // page; the error text when the configuration has no such window.
  std::expected<MainWindow*, std::string> create_main_window();
  // The main window, or none before it is made.
  MainWindow* main_window() const { return window_.get(); }

  AppSchemeHandler& scheme_handler() const { return *scheme_handler_; }
  IpcTransport& transport() const { return *transport_; }

 private:
  bool main_page_is_app() const;

  const ApplicationContext& context_;
  std::shared_ptr<IpcShared> ipc_;
  QWebEngineProfile* profile_ = nullptr;
  IpcTransport* transport_ = nullptr;
  AppSchemeHandler* scheme_handler_ = nullptr;
  std::unique_ptr<QtApplicationHandle> app_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace tavren
