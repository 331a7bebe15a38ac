#include "shell/desktop_application.h"

#include <QWebEnginePage>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/launch_at_login.h"
#include "context/application_context.h"
#include "core/application_configuration.h"
#include "platform/paths.h"
#include "shell/main_window.h"
#include "shell/qt_application_handle.h"
#include "shell/qt_setup_platform.h"
#include "shell/single_instance.h"
#include "startup/desktop_controllers.h"
#include "startup/desktop_setup.h"
#include "startup/ipc_bridge.h"
#include "startup/second_instance.h"
#include "startup/startup_services.h"
#include "updates/desktop_update/updater.h"

namespace tavren {
namespace {

// Long enough for the load's own follow-up work (the page's first calls) to finish; a load that
// starts meanwhile puts the release off until it has finished.
constexpr int heap_release_delay_ms = 2000;

// The free pages of every heap arena back to the system; the process keeps what it uses.
void release_free_heap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// The launch-at-login facility: the XDG autostart entry named after the application identifier,
// starting this executable; the preferences command switches it. Without a home folder or a
// known executable there is none, and switching it fails with its own text.
void register_launch_at_login(ApplicationHandle& app, const ApplicationConfiguration& configuration) {
  const auto entry = autostart_entry_path(configuration.identifier);
  const auto executable = platform::current_executable_path();
  if (!entry || !executable) return;
  app.controllers().manage<LaunchAtLogin>(
      std::make_shared<XdgAutostartEntry>(*entry, *executable, configuration.product_name));
}

// The updater takes its key from the context's plugin settings; the update check replaces the
// endpoints by the feed of the preferred channel each time it builds one. Settings without a key
// text leave the build's configured key in place.
void register_updater(ApplicationHandle& app, const nlohmann::json& plugin_settings) {
  std::optional<std::string> pubkey;
  if (const auto updater = plugin_settings.find("updater");
      updater != plugin_settings.end() && updater->is_object()) {
    if (const auto key = updater->find("pubkey"); key != updater->end() && key->is_string()) {
      pubkey = key->get<std::string>();
    }
  }
  app.controllers().manage(std::make_shared<DesktopUpdaterSource>(DesktopUpdaterSource{
      [pubkey](DesktopUpdaterSettings settings) -> std::expected<std::shared_ptr<DesktopUpdater>, std::string> {
        if (pubkey) settings.public_key = *pubkey;
        return make_running_copy_updater(settings);
      }}));
}

}  // namespace

DesktopApplication::DesktopApplication(const ApplicationContext& context, std::shared_ptr<CoreWarmup> warmup,
                                       ThreadStarter start_thread)
    : shell_(context),
      services_(std::make_shared<const StartupServices>(make_startup_services(std::move(start_thread)))) {
  // The plugins after the single instance, in their order: notifications, launch at login, updater.
  shell_.qt_app().set_notification_facility(&notifications_);
  register_launch_at_login(shell_.app(), shell_.app().configuration());
  register_updater(shell_.app(), context.plugin_settings);

  manage_desktop_controllers(shell_.app(), std::move(warmup));
  shell_.set_command_handler(make_ipc_command_handler());
}

ApplicationHandle& DesktopApplication::app() { return shell_.app(); }

std::expected<void, std::string> DesktopApplication::setup(std::vector<std::string> arguments) {
  QtSetupPlatform platform(shell_, std::move(arguments));
  auto setup = setup_desktop_app(shell_.app(), platform, services_);
  if (setup) release_free_heap_after_loads();
  return setup;
}

void DesktopApplication::release_free_heap_after_loads() {
  MainWindow* window = shell_.main_window();
  if (window == nullptr) return;
  heap_release_timer_.setSingleShot(true);
  heap_release_timer_.setInterval(heap_release_delay_ms);
  QObject::connect(&heap_release_timer_, &QTimer::timeout, [] { release_free_heap(); });
  QObject::connect(window->page(), &QWebEnginePage::loadFinished, &heap_release_timer_,
                   [this] { heap_release_timer_.start(); });
  // Trimming the heap holds the main thread for a while (100 ms and more on a busy machine), and
  // the window's next document (the dashboard after the start-up page) is drawn and served from
  // that thread: never while a load runs.
  QObject::connect(window->page(), &QWebEnginePage::loadStarted, &heap_release_timer_,
                   [this] { heap_release_timer_.stop(); });
}

void DesktopApplication::handle_second_launch(const SecondLaunch& launch) {
  handle_second_instance(shell_.app(), launch.arguments, launch.working_directory, services_);
}

}  // namespace tavren
