#include "startup/startup_services.h"

#include <charconv>
#include <thread>

#include "app/test_hooks.h"
#include "platform/environment.h"

namespace tavren {

StartupServices make_startup_services(ThreadStarter start_thread) {
  StartupServices services;
  services.start_thread = std::move(start_thread);
  services.sleep_for = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
#ifdef TAVREN_TEST_HOOKS
  // End-to-end tests follow the tray's refresh without waiting a minute a pass.
  if (const auto interval = platform::environment_variable(status_refresh_ms_hook)) {
    unsigned milliseconds = 0;
    const auto [end, error] = std::from_chars(interval->data(), interval->data() + interval->size(), milliseconds);
    if (error == std::errc() && end == interval->data() + interval->size() && milliseconds > 0) {
      services.status_refresh_interval = std::chrono::milliseconds(milliseconds);
    }
  }
#endif
  return services;
}

}  // namespace tavren
