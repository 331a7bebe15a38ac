#pragma once

// What the setup routine and the start-up threads call beyond the warmup record: how they start
// threads, sleep and read the clock, their timings, and one small interface per feature that they
// hand work to. Each feature's interface and its form in this build live in the feature's own
// folder (make_<feature>() there gives it); a feature that is built replaces its own form there
// and edits nothing here. Tests put their own forms in.

#include <chrono>
#include <functional>
#include <memory>

#include "app/dashboard_handoff.h"
#include "app/first_launch.h"
#include "app/install_claim.h"
#include "app/post_switch_renewal.h"
#include "app/tray_update_actions.h"
#include "app/tray_update_check.h"
#include "app/startup_warmup.h"
#include "app/tray_update_driver.h"
#include "startup/background_threads.h"
#include "updates/core_update/startup_core_updates.h"
#include "updates/core_update/startup_runtime.h"
#include "updates/desktop_update/checker.h"

namespace tavren {

struct StartupServices {
  ThreadStarter start_thread;
  std::function<void(std::chrono::milliseconds)> sleep_for;

  // The warmup's overall deadline, counted from the start of its thread.
  std::chrono::nanoseconds warmup_deadline = startup_warmup_deadline;
  // The monotonic clock that the warmup counts its deadline and its elapsed time with.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // How long the delayed starter waits before it starts the update loops.
  std::chrono::milliseconds update_start_delay = std::chrono::seconds(120);
  // How often the tray-status watcher looks whether the warmup has started.
  std::chrono::milliseconds tray_watch_poll = std::chrono::milliseconds(50);
  // Between two status refreshes of the tray.
  std::chrono::milliseconds status_refresh_interval = std::chrono::seconds(60);

  // Setup: the claim deep link and its pending token; start-up worker: the claim's hand-off.
  std::shared_ptr<InstallClaim> install_claim = make_install_claim();
  // Start-up worker: the first-launch report.
  std::shared_ptr<FirstLaunchReport> first_launch = make_first_launch_report();
  // Setup: the Core runtime for this process, then the preferences file and update channel.
  std::shared_ptr<StartupRuntime> runtime = make_startup_runtime();
  // Warmup, start-up worker and delayed starter: the Core update work.
  std::shared_ptr<StartupCoreUpdates> core_updates = make_startup_core_updates(renew_core_after_switch);
  // Delayed starter: the Desktop update checker.
  std::shared_ptr<DesktopUpdateChecker> desktop_update_checker = make_desktop_update_checker();
  // Test builds: the dashboard's hand-off to the browser.
  std::shared_ptr<DashboardBrowser> dashboard_browser = make_dashboard_browser();
  // Test builds: the tray-update driver's thread body.
  std::shared_ptr<TrayUpdateDriver> tray_update_driver = make_tray_update_driver();
  // The tray and app menus: the body of the "Check for Updates" worker.
  std::shared_ptr<TrayUpdateCheck> tray_update_check = make_tray_update_check();
};

// The tray's update actions in the running desktop: the other features' defaults, and after a Core
// update the refresh loop's own status pass of the tray (refresh_core_status).
TrayUpdateServices make_tray_update_services();

// The services of the running desktop: threads from `start_thread`, the system's sleep, and this
// build's form of every feature.
StartupServices make_startup_services(ThreadStarter start_thread);

}  // namespace tavren
