#pragma once

// Setup's choice of the Core runtime for this process, then the settling of the preferences file
// and the update channel, both on the main thread before the shared Core warmup starts.
//
// Selection: the Core override variable leaves Core updates to the user; otherwise the reviewed
// bundled Core is promoted to the managed runtime (or, when that fails, the verified bundled copy
// is used as it is). It publishes the start status of the Core update, sets the cached managed
// Core path that every later Core command resolves against, and asks for a hook rebind.

#include <chrono>
#include <memory>
#include <string_view>

namespace tavren {

class ApplicationHandle;

class StartupRuntime {
 public:
  virtual ~StartupRuntime() = default;
  virtual void select_startup_runtime(ApplicationHandle& app) = 0;
  virtual void settle_startup_preferences(ApplicationHandle& app) = 0;
};

// The status message of a Core that comes with the Desktop (promoted or bundled).
inline constexpr std::string_view bundled_core_platform_message =
    "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.";
// The status message of a Core chosen through the override variable.
inline constexpr std::string_view external_core_message =
    "This window is using a version chosen by your own setup, so this app leaves updates to it.";
// How long setup waits for the promotion before it goes on with the bundled Core.
inline constexpr std::chrono::milliseconds promotion_deadline = std::chrono::seconds(30);

// The start-up runtime selection of this build (ManagedStartupRuntime, runtime_selection.h).
std::shared_ptr<StartupRuntime> make_startup_runtime();

}  // namespace tavren
