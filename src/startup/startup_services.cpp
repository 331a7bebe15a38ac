#include "startup/startup_services.h"

#include <thread>

namespace tavren {

StartupServices make_startup_services(ThreadStarter start_thread) {
  StartupServices services;
  services.start_thread = std::move(start_thread);
  services.sleep_for = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return services;
}

}  // namespace tavren
