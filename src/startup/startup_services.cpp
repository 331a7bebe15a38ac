/*
 * Fills in the services the running desktop uses: real threads, real sleep and a tray check that
 * refreshes the Core status after an update. Fields not set here keep the defaults of
 * StartupServices.
 */
#include "startup/startup_services.h"

#include <charconv>
#include <thread>

#include "app/test_hooks.h"
#include "app/tray_controller.h"
#include "platform/environment.h"
#include "startup/startup_threads.h"

namespace tavren {

TrayUpdateServices make_tray_update_services() {
  TrayUpdateServices services;
  // The tray is looked up at each call, not when the services are made, and without one the
  // refresh is skipped.
  services.refresh_core_status = [](ApplicationHandle& app) {
    if (auto tray = get_tray_controller_state(app)) refresh_core_status(app, *make_tray_status_target(app, std::move(tray)));
  };
  return services;
}

StartupServices make_startup_services(ThreadStarter start_thread) {
  StartupServices services;
  services.start_thread = std::move(start_thread);
  services.sleep_for = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  const TrayUpdateServices tray_updates = make_tray_update_services();
  services.tray_update_check = std::make_shared<CoreTrayUpdateCheck>(tray_updates);
#ifdef TAVREN_TEST_HOOKS
  services.tray_update_driver = std::make_shared<CoreTrayUpdateDriver>(tray_updates);
  // End-to-end tests follow the tray's refresh without waiting a minute a pass.
  if (const auto interval = platform::environment_variable(status_refresh_ms_hook)) {
    unsigned milliseconds = 0;
    const auto [end, error] = std::from_chars(interval->data(), interval->data() + interval->size(), milliseconds);
    // The whole value must be a positive decimal number: "250" gives 250 ms, while "0" and "250ms"
    // leave the default interval.
    if (error == std::errc() && end == interval->data() + interval->size() && milliseconds > 0) {
      services.status_refresh_interval = std::chrono::milliseconds(milliseconds);
    }
  }
#endif
  return services;
}

}  // namespace tavren
