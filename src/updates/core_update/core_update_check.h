#pragma once

// The Core update check: where the Core stands with its updates, published as the Core update
// status. A Core the Desktop ships is "packaged" (it comes with a newer Desktop); with no Core at
// all the release feeds say which release is the newest installable one. A Core chosen through
// the override variable is left to the user: the check returns its "managed_externally" status.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/desktop_snapshot.h"
#include "updates/core_update/release_discovery.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;

// The longest a check holds the update lock on its release road (both discoveries and the pause
// between them, and the version probe before them): below the 120 s a runtime repair waits for
// the lock, so a repair or a second check waits at most this long for a check.
inline constexpr std::chrono::seconds core_update_check_budget{100};
// The pause before the second discovery.
inline constexpr std::chrono::milliseconds core_discovery_retry_pause{750};

using CoreReleaseDiscovery =
    std::function<CoreUpdateResult<DiscoveredCoreRelease>(CoreChannel, std::chrono::steady_clock::time_point deadline)>;

struct CoreUpdateCheckSettings {
  // Empty: discover_core_releases with this build's endpoints, cut at the deadline.
  CoreReleaseDiscovery discover;
  std::function<void(std::chrono::milliseconds)> sleep_for;  // empty: the thread sleeps
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::function<CoreResult<CoreRuntimeSelection>()> resolve;  // empty: resolve_core_executable
  std::chrono::milliseconds budget = core_update_check_budget;
};

// "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer."
std::string make_bundled_core_platform_message();
// Status "packaged" with that message and the version; no latest version, no times.
CoreUpdateStatus make_packaged_core_update_status(std::optional<std::string> current_version);

// The final status of a check on the release road from the discovery's result, the channel, the
// current version, the status before the check and the time of the check.
CoreUpdateStatus core_update_status_after_discovery(const CoreUpdateResult<DiscoveredCoreRelease>& discovery,
                                                    CoreChannel channel,
                                                    const std::optional<std::string>& current_version,
                                                    const CoreUpdateStatus& previous, const std::string& now);

// Runs the discovery, and once more after the pause when it failed or found a newer listing; the
// second result when it succeeded, else the first.
CoreUpdateResult<DiscoveredCoreRelease> discover_with_retry(CoreChannel channel, const CoreUpdateCheckSettings& settings,
                                                            std::chrono::steady_clock::time_point deadline);

// The check: the status it published, or the "managed_externally" one it found. Waits for the
// update lock, then reads the status anew (so a second check works from the first one's
// result). Blocking, up to the budget on the release road: never on the main thread.
CoreUpdateStatus check_core_update(ApplicationHandle& app, CoreUpdateController& controller,
                                   const CoreUpdateCheckSettings& settings = {});

}  // namespace tavren
