#include "shell/run_desktop_app.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "context/application_context.h"
#include "shell/app_scheme.h"
#include "shell/background_threads.h"
#include "shell/dbus_notifications.h"
#include "shell/desktop_controllers.h"
#include "shell/desktop_setup.h"
#include "shell/desktop_shell.h"
#include "shell/ipc_bridge.h"
#include "shell/main_thread.h"
#include "shell/qt_application_handle.h"
#include "shell/qt_setup_platform.h"
#include "shell/second_instance.h"
#include "shell/single_instance.h"
#include "shell/startup_services.h"
#include "shell/startup_warmup.h"

namespace {

constexpr const char* start_failed_text = "Orvel Tavren Desktop failed to start";
constexpr const char* hand_over_failed_text =
    "Orvel Tavren Desktop is already running but did not take this launch.";

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

void report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Ends the process with the code. Background threads may still wait on a Core or on their
// timers, and they hold the application's shared records: nothing is torn down under them.
[[noreturn]] void end_process(int code) {
  tavren::close_main_thread_dispatch();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The launch-at-login entry is named after the product; the preferences command switches it.
// Nothing to register until that entry is kept by this build.
void register_launch_at_login(const std::string& /*application_name*/) {}

// The self-update plugin takes its feed and key from the context's plugin settings; the update
// check builds its own updater from them, so nothing is registered until that check exists.
void register_updater(const nlohmann::json& /*plugin_settings*/) {}

}  // namespace

int run_desktop_app(int argc, char** argv) {
  using namespace tavren;
  auto warmup = std::make_shared<CoreWarmup>();
  const std::string identifier = application_configuration().identifier;
  const std::vector<std::string> arguments = arguments_of(argc, argv);

  // Plugin 1, single instance: a later launch hands its command line over and ends here.
  auto instance = SingleInstance::claim(identifier);
  if (!instance) report(instance.error());  // the program runs, without the one-instance guard
  if (instance && (*instance)->role() == SingleInstance::Role::secondary) {
    SecondLaunch launch{arguments, QDir::currentPath().toStdString()};
    if ((*instance)->hand_over(launch)) return 0;
    report(hand_over_failed_text);
    return 1;
  }

  register_application_scheme();
  std::unique_ptr<ApplicationContext> context = run_context_creation_thread(AssetTable::embedded());

  int qt_argc = argc;
  QApplication application(qt_argc, argv);
  QApplication::setApplicationName(QString::fromStdString(context->package.name));
  QApplication::setApplicationVersion(QString::fromStdString(context->configuration->version));

  // Everything below lives until the process ends (end_process), as the background threads hold it.
  DesktopShell shell(*context);
  QtApplicationHandle* app = &shell.qt_app();

  // Plugins 2 to 4: notifications, launch at login, updater.
  DbusNotificationFacility notifications;
  app->set_notification_facility(&notifications);
  register_launch_at_login(context->package.name);
  register_updater(context->plugin_settings);

  manage_desktop_controllers(*app, warmup);
  shell.set_command_handler(make_ipc_command_handler());
  if (instance) {
    auto listening = (*instance)->listen([app](const SecondLaunch& launch) {
      handle_second_instance(*app, launch.arguments, launch.working_directory);
    });
    if (!listening) report(listening.error());
  }

  BackgroundThreads threads;
  auto services = std::make_shared<const StartupServices>(make_startup_services(threads.starter()));
  QtSetupPlatform platform(shell, arguments);
  if (auto setup = setup_desktop_app(*app, platform, services); !setup) {
    report(std::string(start_failed_text) + ": " + setup.error());
    end_process(1);
  }
  end_process(application.exec());
}
