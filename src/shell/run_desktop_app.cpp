#include "shell/run_desktop_app.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <string>
#include <vector>

#include "context/application_context.h"
#include "shell/app_scheme.h"
#include "shell/desktop_shell.h"
#include "shell/main_window.h"
#include "shell/single_instance.h"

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

}  // namespace

int run_desktop_app(int argc, char** argv) {
  using namespace tavren;
  const std::string identifier = application_configuration().identifier;

  auto instance = SingleInstance::claim(identifier);
  if (!instance) report(instance.error());  // the program runs, without the one-instance guard
  if (instance && (*instance)->role() == SingleInstance::Role::secondary) {
    SecondLaunch launch{arguments_of(argc, argv), QDir::currentPath().toStdString()};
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

  DesktopShell shell(*context);
  auto window = shell.create_main_window();
  if (!window) {
    report(std::string(start_failed_text) + ": " + window.error());
    return 1;
  }
  if (instance) {
    auto listening = (*instance)->listen([&shell](const SecondLaunch&) {
      if (MainWindow* main = shell.main_window()) {
        main->show_window();
        main->unminimize_window();
        main->focus_window();
      }
    });
    if (!listening) report(listening.error());
  }
  (*window)->show_window();
  return application.exec();
}
