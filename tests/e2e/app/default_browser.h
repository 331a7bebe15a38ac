#pragma once

// A program of the test's made the user's default browser for https addresses and pages, in the
// home's private XDG folders (its desktop entry, then xdg-mime with the home's environment).
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>

#include "app_process.h"

namespace tavren::testing {

// The test's own environment with the home's, and the home's private XDG configuration folder.
inline QProcessEnvironment home_process_environment(const AppHome& home, const std::filesystem::path& config_home) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : home.environment()) {
    environment.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString(config_home.string()));
  return environment;
}

inline void register_default_browser(const AppHome& home, const std::filesystem::path& config_home,
                                     const std::filesystem::path& script) {
  const std::filesystem::path applications = home.home() / ".local" / "share" / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "tavren-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;text/html;\n";
  QProcess mime;
  mime.setProcessEnvironment(home_process_environment(home, config_home));
  mime.start("xdg-mime", {"default", "tavren-test-browser.desktop", "x-scheme-handler/https", "text/html"});
  mime.waitForFinished(30'000);
}

}  // namespace tavren::testing
