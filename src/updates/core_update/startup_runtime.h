#pragma once

// Setup's choice of the Core runtime for this process, then the settling of the preferences file
// and the update channel. This build has no managed runtime to select yet:
// make_startup_runtime() gives BundledStartupRuntime; the runtime-selection module replaces it.

#include <memory>

namespace tavren {

class ApplicationHandle;

class StartupRuntime {
 public:
  virtual ~StartupRuntime() = default;
  virtual void select_startup_runtime(ApplicationHandle& app) = 0;
  virtual void settle_startup_preferences(ApplicationHandle& app) = 0;
};

// The managed slot stays empty, so every Core command resolves to the override variable when it
// is set, else to the verified bundled Core; the preferences file is left as it is.
class BundledStartupRuntime final : public StartupRuntime {
 public:
  void select_startup_runtime(ApplicationHandle& app) override;
  void settle_startup_preferences(ApplicationHandle& app) override;
};

// The start-up runtime selection of this build.
std::shared_ptr<StartupRuntime> make_startup_runtime();

}  // namespace tavren
