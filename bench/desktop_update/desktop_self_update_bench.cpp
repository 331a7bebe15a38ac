// The running Desktop updating itself with a large package: the program runs from an updatable
// install root inside the desktop session, a loopback HTTPS feed (test CA) offers the next version
// in a package padded to the asked size, and the page's settings screen checks and restarts into
// it. Measured: the check (click to the offer on the page), the download, verification and install
// (click to the restart), and the Desktop process's resident set: its idle figure when the
// restart is asked for, and its peak (VmHWM) until the process starts the new version.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "self_update/desktop_release.h"
#include "support/loopback_https_server.h"
#include "support/test_certificate_authority.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavren;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when the process is gone.
long status_kib(qint64 pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 100;
  // How long the package's answer waits: the install's notice is on the page meanwhile.
  const std::chrono::milliseconds package_wait(argc > 2 ? std::stoll(argv[2]) : 3000);
  const testing::DesktopProgramFiles running{TAVREN_DESKTOP_EXECUTABLE, TAVREN_DESKTOP_LIBRARY};
  const testing::DesktopProgramFiles next{TAVREN_DESKTOP_EXECUTABLE, TAVREN_NEXT_DESKTOP_LIBRARY};

  const testing::SignedDesktopPackage package(next, TAVREN_NEXT_VERSION, mib * 1024 * 1024);
  const testing::DesktopInstallRoot install(running, TAVREN_RUNNING_VERSION);
  testing::TestCertificateAuthority authority;
  testing::LoopbackHttpsServer service(authority.issue_server_certificate());
  const std::uint64_t size = fs::file_size(package.file());
  service.set_route(testing::desktop_feed_path,
                    {.status = 200,
                     .body = testing::desktop_feed(TAVREN_NEXT_VERSION, service.https_base() + testing::desktop_package_path,
                                                   size, package.signature())});
  service.set_route(testing::desktop_package_path, {.status = 200, .body_file = package.file(), .delay = package_wait});

  testing::AppHome home;
  const std::uint16_t debugging_port = testing::free_loopback_port();
  testing::use_test_update_service(home, service.https_base(), service.https_base(), package.key(),
                                   authority.certificate(), debugging_port);
  testing::RunningApp app(home, {}, testing::RunningApp::StandardError::kept,
                          QString::fromStdString(install.stable_executable().string()));
  const testing::DesktopPage page(debugging_port);
  if (!page.open_settings(120s)) return fail("the page did not show the settings");

  auto start = std::chrono::steady_clock::now();
  if (!testing::eventually([&] { return page.click_button("Check for updates now"); }, 30s)) return fail("no check button");
  if (!testing::eventually([&] { return page.shows("Update ready"); }, 60s)) return fail("no offer: " + page.text());
  const double check_seconds = seconds_since(start);

  // Settled: the figure before the restart is asked for, and the peak set back to it (Linux: "5" to
  // clear_refs).
  std::this_thread::sleep_for(3s);
  const qint64 pid = app.pid();
  const fs::path old_folder = testing::running_program_folder(pid);
  const auto reset_peak = [pid] { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; };
  const long before_kib = status_kib(pid, "VmRSS");
  reset_peak();

  start = std::chrono::steady_clock::now();
  if (!page.click_button("Restart to update")) return fail("no restart button");
  // The package is asked for after the click and answers `package_wait` later: until shortly
  // before that, the page shows the install's notice and no byte has arrived.
  std::this_thread::sleep_for(package_wait - std::min(package_wait, std::chrono::milliseconds(500)));
  const long notice_peak_kib = status_kib(pid, "VmHWM");
  const long notice_kib = status_kib(pid, "VmRSS");
  reset_peak();
  // Then the peak, read every 5 ms until the process starts the new version (whose peak starts
  // again).
  long peak_kib = status_kib(pid, "VmHWM");
  bool restarted = false;
  while (!restarted && seconds_since(start) < 1800) {
    if (testing::running_program_folder(pid) != old_folder) {
      restarted = true;
    } else {
      peak_kib = std::max(peak_kib, status_kib(pid, "VmHWM"));
      std::this_thread::sleep_for(5ms);
    }
  }
  const double install_seconds = seconds_since(start) - std::chrono::duration<double>(package_wait).count();
  if (!restarted) return fail("the program did not restart into the new version");
  if (!home.event("desktop_self_update", "installed")) return fail("no install event");

  std::printf("package              %.1f MiB\n", static_cast<double>(size) / (1024 * 1024));
  std::printf("check                %.3f s (click to the offer on the page)\n", check_seconds);
  std::printf("download+install     %.3f s (first byte to the new version's process)\n", install_seconds);
  std::printf("RSS before           %.1f MiB (the offer on the page)\n", before_kib / 1024.0);
  std::printf("peak with the notice %.1f MiB (the install's notice on the page, no byte yet)\n", notice_peak_kib / 1024.0);
  std::printf("RSS with the notice  %.1f MiB\n", notice_kib / 1024.0);
  std::printf("peak while installing %.1f MiB\n", peak_kib / 1024.0);
  std::printf("growth               %.1f MiB over the notice's figure (target within 10 MiB); %.1f MiB over the figure before\n",
              (peak_kib - notice_kib) / 1024.0, (peak_kib - before_kib) / 1024.0);
  return peak_kib - notice_kib <= 10 * 1024 ? 0 : 2;
}
