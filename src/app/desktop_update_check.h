#pragma once

// The Desktop's own update check: one routine for every check (the periodic checker, the page's
// command, the re-check after a channel change, the tray's hand-off), which keeps the status and
// "desktop-update-state.json" in step with the feed's answer.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "updates/desktop_update/checker.h"
#include "updates/desktop_update/state.h"
#include "updates/desktop_update/updater.h"

namespace tavren {

class UpdateSessionController;

class ApplicationHandle;
class DesktopUpdateController;
class TrayUpdateClaim;
class UpdateCoordinator;

inline constexpr std::string_view desktop_update_ready_message =
    "A new version of Orvel Tavren Desktop is ready. Restart to finish updating.";
inline constexpr std::string_view desktop_update_check_failed_message =
    "The update check did not finish. You can get the latest version from the Desktop download page.";
inline constexpr std::string_view desktop_update_notification_title = "Orvel Tavren update ready";
inline constexpr std::string_view desktop_update_notification_body =
    "A new version is ready. Restart Orvel Tavren to finish updating.";
inline constexpr std::string_view desktop_update_ready_detail =
    "A newer signed Desktop release is available and waiting for a restart.";
inline constexpr std::string_view desktop_self_update_diagnostic = "desktop_self_update";
inline constexpr std::string_view desktop_update_check_failed_code = "desktop_update_check_failed";
inline constexpr std::string_view desktop_checks_unavailable_text = "Desktop update checks are not available right now.";
inline constexpr std::string_view desktop_check_unfinished_text = "The update check did not finish.";

// The updater of the preferred channel: the feed of the channel on the maker's web service, the
// build's public key, the running version. A managed DesktopUpdaterSource builds it in place of
// the feed updater. Fails with a display text (an endpoint that is not https among them).
std::expected<std::shared_ptr<DesktopUpdater>, std::string> build_desktop_updater(ApplicationHandle& app);

// One check. Returns at once, touching nothing, while another check or an install holds the busy
// flag. Otherwise publishes "checking", asks the updater, then writes `state` and publishes the
// outcome ("idle", "ready" or "failed"), and releases the busy flag on every road.
void check_for_desktop_update(ApplicationHandle& app, DesktopUpdateController& controller,
                              UpdateCoordinator& coordinator, PersistentDesktopUpdateState state);

// What the periodic checker waits with and reads the time from. `sleep` returns false to end the
// loop (tests); the application's never does.
struct DesktopCheckerClock {
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
};
DesktopCheckerClock system_desktop_checker_clock();

inline constexpr std::chrono::seconds desktop_check_interval{21600};
inline constexpr std::chrono::seconds desktop_check_min_age{3600};
inline constexpr std::chrono::seconds desktop_check_core_retry{900};

// The body of the periodic checker's thread: a pass, then a sleep, for as long as `clock.sleep`
// says to go on.
void run_desktop_update_checker(ApplicationHandle& app, const DesktopCheckerClock& clock);

// The checker of this build: the loop above with the system's clock.
class ScheduledDesktopUpdateChecker final : public DesktopUpdateChecker {
 public:
  void run_desktop_update_checker(ApplicationHandle& app) override;
};

// The re-check thread's body after a change of the preferred channel: reads the state file and
// runs one check.
void run_desktop_update_recheck(ApplicationHandle& app, DesktopUpdateController& controller,
                                UpdateCoordinator& coordinator);

// The Desktop part of a change of the preferred update channel, for the preferences command:
// forgets the old channel's offer (the coordinator's ready flag, and the state file's last result,
// known latest and notified versions; its last check time kept), publishes the default status, and
// starts one re-check on a new thread. While a Desktop install runs, its "installing" status is
// left on screen (the install publishes its own outcome) and no re-check starts. Nothing happens
// when the Desktop update controller or the coordinator is not managed.
void reset_desktop_update_for_channel_change(ApplicationHandle& app);

// The blocking part of desktop_check_self_update: reads the state and runs one check, then gives
// the status after it (or the status of the check or install that was running); rejects with
// "Desktop update checks are not available right now." when the coordinator is not managed.
std::expected<std::string, std::string> desktop_check_self_update_task(ApplicationHandle& app);

// How long check_and_start_desktop_install waits for another check to end "ready".
struct DesktopReadyWait {
  std::chrono::milliseconds limit{8000};
  std::chrono::milliseconds interval{200};
  std::function<void(std::chrono::milliseconds)> sleep;           // empty: the thread's sleep
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

// For the tray's update actions: makes a stored newer offer "ready" without the network, or runs a
// check (and waits for a running one), then starts the install when the status is "ready", with
// its update session shown in the window. True when an install was started. With `tray_claim`, the install takes the claim on when it starts
// and gives it back when it fails (the flag is cleared then); when no install starts, the claim is
// left with the caller.
bool check_and_start_desktop_install(ApplicationHandle& app, const DesktopReadyWait& wait = {});
bool check_and_start_desktop_install(ApplicationHandle& app, TrayUpdateClaim&& tray_claim,
                                     const DesktopReadyWait& wait = {});

// "Try update again" on a session about the Desktop (its check or its install failed): runs the
// Desktop road again, not a Core update. Publishes a preparing Desktop session, then
// check_and_start_desktop_install; when that starts an install, the Desktop install session.
// Otherwise the session says what the check found: "succeeded" only when a check ran now and
// found no newer version, else "failed" with the Desktop status's message.
void retry_desktop_update_session(ApplicationHandle& app, UpdateSessionController& sessions,
                                  const DesktopReadyWait& wait = {});
// The worker thread's body of that retry, started by desktop_begin_visible_core_update after
// claiming the sessions' `busy`: the retry, then `busy` released.
void run_visible_desktop_retry_worker(ApplicationHandle& app, std::shared_ptr<UpdateSessionController> sessions);

}  // namespace tavren
