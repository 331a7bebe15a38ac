#pragma once

// What happens after the user chose "Check for Updates…": a ready Desktop update goes first;
// otherwise the Core is checked, a newer Core is updated through the visible update session, and
// any other result is shown as a finished session and a notification. Also the test builds'
// driver that runs the tray's Core update once at start.
//
// The tray-update-running flag travels as a TrayUpdateClaim: every road ends by dropping it
// (which clears the flag and gives the update item back). The check's hand-over to a Desktop install
// drops it at once, so the item follows the install's percent; the Core update's hand-over lets
// the install hold it until the install ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/tray_model.h"
#include "app/tray_update_check.h"
#include "app/tray_update_driver.h"
#include "core/desktop_snapshot.h"
#include "updates/update_session.h"
#include "updates/update_session.h"

namespace tavren {

class CoreUpdateController;

inline constexpr std::string_view tray_update_notification_body = "Open Orvel Tavren to review the update result.";
inline constexpr std::string_view desktop_check_failed_message =
    "The update check did not finish. Check your connection and try again.";

// What the tray's update actions reach in features of their own. Each has a form for builds
// without that feature.
struct TrayUpdateServices {
  // Starts a ready Desktop install in place of the Core work, the install's session shown in the
  // window; true when it started one. With `claim`, the install takes the claim out of it and
  // drops it when it ends, so a failed install gives the tray back; without, the caller keeps its
  // claim. Default: check_and_start_desktop_install.
  std::function<bool(ApplicationHandle& app, TrayUpdateClaim* claim)> start_desktop_install;
  // Runs the visible Core update session on the calling thread (the caller holds the session's
  // busy flag). Default: run_core_update_session.
  std::function<void(ApplicationHandle& app)> run_core_update_session;
  // The Core update check. Default: check_core_update.
  std::function<CoreUpdateStatus(ApplicationHandle& app, CoreUpdateController& controller)> check_core_update;
  // A status pass of the tray after the Core update. Default: none; the running desktop's start-up
  // gives the refresh loop's own pass.
  std::function<void(ApplicationHandle& app)> refresh_core_status;
  // Default: restore_native_frontend.
  std::function<void(ApplicationHandle& app)> restore_native_frontend;
  // Default: send_notification_if_enabled.
  std::function<void(ApplicationHandle& app, NotificationRequest request)> notify;
};

// The defaults filled in where the services leave a gap.
TrayUpdateServices with_tray_update_defaults(TrayUpdateServices services);

// Stable (true) for a managed or bundled Core, else the channel of the version.
bool select_core_update_channel(std::optional<std::string_view> core_version);

// The finished session of a check's result and the title of its notification.
struct TrayCheckPresentation {
  UpdateSessionState session;
  std::string notification_title;
};
TrayCheckPresentation present_tray_check_result(const CoreUpdateStatus& status, std::string channel);

// The notification title after the tray's Core update: a refusal or failure first, then the
// status word.
std::string_view tray_core_update_notification_title(bool failed, std::string_view status_word);

// Publishes the finished session of the result, brings the page forward and notifies.
void show_tray_check_result(ApplicationHandle& app, const CoreUpdateStatus& status, const TrayUpdateServices& services,
                            UpdateProduct product = UpdateProduct::cli);

// The tray's Core update through the visible session. Ends by dropping the claim, unless a
// Desktop install took it over.
void run_tray_core_update(ApplicationHandle& app, TrayUpdateClaim claim, const TrayUpdateServices& services);

// The "Check for Updates…" worker.
class CoreTrayUpdateCheck final : public TrayUpdateCheck {
 public:
  explicit CoreTrayUpdateCheck(TrayUpdateServices services = {});
  bool select_core_update_channel(std::optional<std::string_view> core_version) override;
  void run_tray_update_check(ApplicationHandle& app, TrayUpdateClaim claim) override;

 private:
  TrayUpdateServices services_;
};

// Test builds: the tray's Core update once at start (ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE).
class CoreTrayUpdateDriver final : public TrayUpdateDriver {
 public:
  explicit CoreTrayUpdateDriver(TrayUpdateServices services = {});
  void drive_e2e_tray_update(ApplicationHandle& app) override;

 private:
  TrayUpdateServices services_;
};

}  // namespace tavren
