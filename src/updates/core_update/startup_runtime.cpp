#include "updates/core_update/startup_runtime.h"

#include <optional>

#include "core/core_executable.h"

namespace tavren {

void BundledStartupRuntime::select_startup_runtime(ApplicationHandle&) {
  // With or without the override, the managed slot stays empty: resolution then takes the
  // override when it is set, else the verified bundled Core.
  set_cached_managed_core_path(std::nullopt);
}

void BundledStartupRuntime::settle_startup_preferences(ApplicationHandle&) {}

std::shared_ptr<StartupRuntime> make_startup_runtime() { return std::make_shared<BundledStartupRuntime>(); }

}  // namespace tavren
