#include "shell/run_desktop_app.h"

#include <QApplication>
#include <QDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_update_install.h"
#include "app/startup_warmup.h"
#include "app/tray_actions.h"
#include "context/application_context.h"
#include "platform/attestation_secret.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/private_page.h"
#include "platform/process.h"
#include "shell/app_scheme.h"
#include "shell/brand_icon.h"
#include "shell/colour_scheme_portal.h"
#include "shell/desktop_application.h"
#include "shell/main_thread.h"
#include "shell/qt_application_handle.h"
#include "shell/single_instance.h"
#include "startup/background_threads.h"
#include "updates/desktop_update/pending_switch.h"
#include "updates/update_session.h"


namespace {

constexpr const char* start_failed_text = "Orvel Tavren Desktop failed to start";
constexpr const char* handed_over_text = "Orvel Tavren Desktop is already running; its window was brought forward.";
constexpr const char* hand_over_failed_text =
    "Orvel Tavren Desktop is already running but did not take this launch.";
constexpr const char* restart_failed_text = "Orvel Tavren Desktop could not start its updated version: ";
constexpr const char* restart_inherits_text = "Orvel Tavren Desktop's updated version may inherit open files: ";
constexpr const char* restart_unwatched_text = "Orvel Tavren Desktop could not watch the start of its updated version: ";
constexpr const char* signal_handlers_failed_text =
    "Orvel Tavren Desktop cannot end its Core commands on a termination signal: ";

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

// The environment as the process was launched with it, before the Desktop adds anything of its
// own (the web engine's flags for the colour scheme).
std::vector<std::string> launch_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> without_attestation_secret(std::vector<std::string> entries) {
  const std::string prefix = std::string(tavren::platform::attestation_secret_variable) + "=";
  std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Ends the process with the code. Background threads may still wait on a Core or on their
// timers and hold the application's shared records, so nothing is torn down under them; the Core
// commands they run end with the process.
[[noreturn]] void end_process(int code) {
  tavren::platform::wipe_attestation_secret();
  tavren::platform::end_child_groups_of_this_process();
  tavren::platform::remove_private_pages_now();
  tavren::close_main_thread_dispatch();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void hold_attestation_secret(const char* secret, std::size_t size) {
  tavren::platform::hold_attestation_secret(std::string_view(secret, size));
}

int run_desktop_app(int argc, char** argv) {
  using namespace tavren;
  // The watch of an updated copy's start, left behind by the previous copy (no window, no Qt).
  if (argc >= 2 && argv[1] != nullptr && argv[1] == desktop_restart_watch_argument) {
    return run_desktop_restart_watch(argc, argv);
  }
  std::vector<std::string> environment_at_launch = launch_environment();
  auto warmup = std::make_shared<CoreWarmup>();
  const std::vector<std::string> arguments = arguments_of(argc, argv);

  // The single-instance plugin comes first: a later launch hands its command line over and ends.
  auto instance = SingleInstance::claim(application_configuration().identifier);
  if (!instance) report(instance.error());  // the program runs, without the one-instance guard
  if (instance && (*instance)->role() == SingleInstance::Role::secondary) {
    SecondLaunch launch{arguments, QDir::currentPath().toStdString()};
    if ((*instance)->hand_over(launch)) {
      std::printf("%s\n", handed_over_text);
      std::fflush(stdout);
      return 0;
    }
    report(hand_over_failed_text);
    return 1;
  }

  register_application_scheme();
  std::unique_ptr<ApplicationContext> context = run_context_creation_thread(AssetTable::embedded());

  int qt_argc = argc;
  QApplication application(qt_argc, argv);
  // The tray icon's id (a StatusNotifierItem's Id is the application name); the product's name
  // is what people see.
  QApplication::setApplicationName(QString::fromUtf8(tray_icon_id.data(), static_cast<qsizetype>(tray_icon_id.size())));
  QApplication::setApplicationDisplayName(QString::fromStdString(context->package.name));
  QApplication::setWindowIcon(brand_window_icon());
  QApplication::setApplicationVersion(QString::fromStdString(context->configuration->version));
  // Before the first web view: the engine reads its flags once, as it starts.
  apply_desktop_colour_scheme();

  // What the background threads hold lives until end_process.
  BackgroundThreads threads;
  DesktopApplication desktop(*context, warmup, threads.starter());
  if (instance) {
    auto listening = (*instance)->listen([&desktop](const SecondLaunch& launch) { desktop.handle_second_launch(launch); });
    if (!listening) report(listening.error());
  }
  // Ctrl-C, SIGTERM or a closed terminal end the Core commands that are running with the Desktop.
  if (auto error = platform::end_child_groups_on_termination_signals()) {
    report(signal_handlers_failed_text + error.message());
  }
  if (auto setup = desktop.setup(arguments); !setup) {
    report(std::string(start_failed_text) + ": " + setup.error());
    end_process(1);
  }
  // Once the event loop runs, this copy has started: a switch to it is confirmed, or the failure of
  // a switch away from it is reported.
  QMetaObject::invokeMethod(
      &application,
      [&desktop] {
        if (const auto executable = platform::current_executable_path()) {
          settle_desktop_restart(desktop.app(), *executable, static_cast<std::uint64_t>(::getpid()));
        }
      },
      Qt::QueuedConnection);
  const int code = application.exec();
  if (const auto restart = take_requested_restart()) {
    // An installed update: the single-instance lock is given up (the new process takes it, and it
    // has this process's id), then the stable path starts in place of this process.
    instance = std::unexpected(std::string());
    tavren::platform::end_child_groups_of_this_process();
    tavren::platform::remove_private_pages_now();
    tavren::close_main_thread_dispatch();
    std::fflush(nullptr);
    // The new version inherits none of this one's sockets and files (a listening socket it would
    // open again, a lock file): only standard input, output and error.
    if (const auto error = tavren::platform::close_descriptors_on_exec()) {
      report(std::string(restart_inherits_text) + error.message());
    }
    // A watcher stays behind for a switch to a new version: when the new copy cannot start or does
    // not confirm its start, it switches back and starts this version again.
    if (const auto executable = platform::current_executable_path()) {
      const auto watching = start_desktop_restart_watch(*executable, without_attestation_secret(environment_at_launch));
      if (!watching) {
        report(std::string(restart_unwatched_text) + watching.error());
        std::error_code ignored;
        const auto root = std::filesystem::canonical(*executable, ignored).parent_path().parent_path();
        (void)roll_back_desktop_switch(root, std::string(restart_unwatched_text) + watching.error());
      }
    }
    // The program alone, with the environment it was launched with: the launch's own arguments (a
    // deep link's claim) are not run again, and what this copy added to its environment is not
    // passed on.
    std::vector<std::string> restart_arguments{restart->string()};
    auto restart_argv = c_strings(restart_arguments);
    // The signing secret, taken out of this process's environment at its start, goes back in: the
    // new version takes it out first of all, as this one did.
    std::vector<std::string> restart_environment = environment_at_launch;
    if (auto secret = tavren::platform::held_attestation_secret()) {
      restart_environment.push_back(std::string(tavren::platform::attestation_secret_variable) + "=" + *secret);
      tavren::wipe_text(*secret);
    }
    auto restart_envp = c_strings(restart_environment);
    ::execve(restart->c_str(), restart_argv.data(), restart_envp.data());
    for (auto& entry : restart_environment) tavren::wipe_text(entry);
    report(std::string(restart_failed_text) + restart->string());
    end_process(1);
  }
  end_process(code);
}
