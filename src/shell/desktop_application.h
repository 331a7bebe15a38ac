#pragma once

// The desktop inside a running Qt application: the shell with the main window's page, the
// notification service, the nine shared controllers, the page's command bridge, and setup.

#include <QTimer>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/dbus_notifications.h"
#include "shell/desktop_shell.h"
#include "startup/background_threads.h"

namespace tavren {

class CoreWarmup;
class QtApplicationHandle;
struct ApplicationContext;
struct SecondLaunch;
struct StartupServices;

// Made on the main thread once the application object exists. The background threads it starts
// hold on to it: it must live until the process ends.
class DesktopApplication {
 public:
  DesktopApplication(const ApplicationContext& context, std::shared_ptr<CoreWarmup> warmup, ThreadStarter start_thread);
  DesktopApplication(const DesktopApplication&) = delete;
  DesktopApplication& operator=(const DesktopApplication&) = delete;

  // Runs setup with the process's command line (the program path first); the error text of a
  // failed main window, which ends the start.
  std::expected<void, std::string> setup(std::vector<std::string> arguments);
  // A later launch's command line, on the main thread.
  void handle_second_launch(const SecondLaunch& launch);

  DesktopShell& shell() { return shell_; }
  ApplicationHandle& app();

 private:
  // A little after each page load of the main window (the start-up, the dashboard hand-off), the
  // heap pages that start-up work freed go back to the system.
  void release_free_heap_after_loads();

  DesktopShell shell_;
  QTimer heap_release_timer_;
  DbusNotificationFacility notifications_;
  std::shared_ptr<const StartupServices> services_;
};

}  // namespace tavren
