#pragma once

// This build's start-up runtime selection (startup_runtime.h): the override, else the promotion of
// the reviewed bundled Core with the verified bundled copy as the fallback.

#include <chrono>
#include <functional>

#include "updates/core_update/promotion.h"
#include "updates/core_update/startup_runtime.h"

namespace tavren {

struct StartupRuntimeSettings {
  // The promotion's inputs; this build's by default.
  std::function<BundledPromotionInputs()> promotion_inputs = build_bundled_promotion_inputs;
  std::chrono::milliseconds promotion_deadline = tavren::promotion_deadline;
};

class ManagedStartupRuntime final : public StartupRuntime {
 public:
  explicit ManagedStartupRuntime(StartupRuntimeSettings settings = {}) : settings_(std::move(settings)) {}

  // Step 8: the override, else the promotion with the bundled fallback. Every failure is logged;
  // none ends the start.
  void select_startup_runtime(ApplicationHandle& app) override;
  // Step 9: a missing or unreadable preferences file is created with the fresh channel ("beta"
  // for a pre-release Desktop or an alpha Core, else "stable"); a file of another schema keeps its
  // three flags and gets "stable"; a file of the current schema is left as it is. A failed save
  // is ignored.
  void settle_startup_preferences(ApplicationHandle& app) override;

 private:
  StartupRuntimeSettings settings_;
};

}  // namespace tavren
