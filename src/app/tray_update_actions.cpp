/*
 * Takes a tray update request, made with the running flag already claimed, to a visible session, a
 * notification and a usable menu item. The check offers a ready Desktop install first, gives way
 * to a busy session, then compares Core versions: a newer one goes to run_tray_core_update, other
 * results become a finished session. The test driver enters run_tray_core_update directly, without
 * the check. The claim is moved along this path, so one holder at a time answers for the flag; the
 * session's busy flag is separate and covers only the session run. Other features are reached
 * through TrayUpdateServices, whose gaps are filled at construction.
 */
#include "app/tray_update_actions.h"

#include <utility>

#include "app/dashboard_handoff.h"
#include "app/desktop_update_check.h"
#include "app/startup_warmup.h"
#include "app/test_hooks.h"
#include "app/tray_controller.h"
#include "app/tray_status.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/diagnostics.h"
#include "updates/core_update/core_update_check.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/core_update_run.h"
#include "updates/update_session_run.h"

namespace tavren {
namespace {

// Stays on the disabled menu item until the claim is dropped and the item refreshed.
constexpr std::string_view updating_text = "Updating Orvel Tavren…";
constexpr std::string_view tray_update_event = "tray_core_update";
constexpr std::string_view started_detail = "The user requested a Core update from the system tray.";
constexpr std::string_view tray_phase = "native_control_center";
// The two commands only describe the run in the diagnostic events; nothing here executes them.
constexpr std::string_view stable_command = "update --json";
constexpr std::string_view alpha_command = "update --alpha --json";
constexpr std::string_view no_sessions_detail = "Desktop could not start a Core update.";
constexpr std::string_view no_sessions_code = "core_update_session_unavailable";
constexpr std::string_view busy_detail = "A Core update is already in progress.";
constexpr std::string_view busy_code = "core_update_session_busy";
constexpr std::string_view update_failed_code = "core_update_failed";
constexpr std::string_view unfinished_title = "The update check did not finish";
constexpr std::string_view unfinished_detail = "Nothing was changed. Your current Tavren CLI is still running.";
constexpr std::string_view core_check_unfinished = "The Core update check did not finish.";
constexpr std::string_view refresh_event = "desktop-refresh-requested";

constexpr std::string_view failed_title = "Orvel Tavren update failed";
constexpr std::string_view packaged_title = "Download a newer Desktop installer";
constexpr std::string_view publishing_title = "Tavren CLI is still publishing";
constexpr std::string_view current_title = "Tavren CLI is up to date";
constexpr std::string_view check_failed_title = "Couldn't check for updates";
constexpr std::string_view desktop_install_title = "Updating the Desktop app";

// Words compared with CoreUpdateStatus::status, so they must match what the check and the session
// write there. The failed word is also compared with the phase of the Desktop's own check.
constexpr std::string_view packaged_status = "packaged";
constexpr std::string_view publishing_status = "publishing";
constexpr std::string_view current_status = "current";
constexpr std::string_view failed_status = "failed";

#ifdef TAVREN_TEST_HOOKS
constexpr std::string_view update_item_text = "Update Orvel Tavren";
constexpr std::string_view check_item_text = "Check for Updates…";
constexpr std::string_view item_hook_line = "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE_ITEM";
constexpr std::string_view channel_hook_line = "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE_CHANNEL";
constexpr std::string_view status_hook_line = "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE_STATUS";
#endif

std::string channel_word(bool stable) { return std::string(core_channel_name(stable ? CoreChannel::stable : CoreChannel::alpha)); }

// Falls back to the default status without a controller, so an outcome has a status to report even
// when no session could run.
CoreUpdateStatus read_status_or_default(ApplicationHandle& app) {
  const auto controller = get_core_update_controller_state(app);
  return controller ? read_core_update_status(*controller) : make_default_core_update_status();
}

// Gives the session's busy flag back on every road.
class BusyHold {
 public:
  // Construct it only after try_claim_busy() succeeded: the destructor releases the flag
  // unconditionally and would otherwise end another run's hold. Copying is deleted because a copy
  // would release twice.
  explicit BusyHold(UpdateSessionController& sessions) : sessions_(sessions) {}
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() { sessions_.release_busy(); }

 private:
  // A reference, so the controller must outlive the hold.
  UpdateSessionController& sessions_;
};

// What the session run of the tray's Core update came to.
struct TrayUpdateOutcome {
  bool failed = false;
  // A view is enough because the codes assigned are constants of this file; the detail may come
  // from a status message and is therefore owned.
  std::optional<std::string_view> code;
  std::string detail;
  CoreUpdateStatus status;
};

// The visible Core update session on this thread; the caller holds its busy flag.
void default_core_update_session(ApplicationHandle& app) {
  if (const auto sessions = get_update_session_controller_state(app)) run_core_update_session(app, *sessions);
}

}  // namespace

// Fills each empty function separately, so a caller may replace one service and keep the other
// defaults. Afterwards the services are called without a check; calling an empty std::function
// would throw.
TrayUpdateServices with_tray_update_defaults(TrayUpdateServices services) {
  if (!services.start_desktop_install) {
    services.start_desktop_install = [](ApplicationHandle& app, TrayUpdateClaim* claim) {
      // The pointer tells the two forms apart: with a claim it is moved into the install, with
      // null the install runs without one and the caller's claim is untouched.
      return claim ? check_and_start_desktop_install(app, std::move(*claim)) : check_and_start_desktop_install(app);
    };
  }
  if (!services.run_core_update_session) services.run_core_update_session = default_core_update_session;
  if (!services.check_core_update) {
    services.check_core_update = [](ApplicationHandle& app, CoreUpdateController& controller) {
      return check_core_update(app, controller);
    };
  }
  if (!services.refresh_core_status) services.refresh_core_status = [](ApplicationHandle&) {};
  if (!services.restore_native_frontend) services.restore_native_frontend = restore_native_frontend;
  if (!services.notify) services.notify = send_notification_if_enabled;
  return services;
}

bool select_core_update_channel(std::optional<std::string_view> core_version) {
  const auto selection = resolve_core_executable();
  // The version decides only for an override or when no executable was resolved. A managed Core
  // that shows an alpha version therefore still gets the stable channel.
  if (selection && selection->source != CoreRuntimeSource::override) return true;
  return core_channel_of_version(core_version) == CoreChannel::stable;
}

// Maps the status word to a finished session. The three known words end as succeeded with the
// status message as detail; any other word, an unknown one included, ends as failed.
TrayCheckPresentation present_tray_check_result(const CoreUpdateStatus& status, std::string channel) {
  UpdateSessionState session = make_default_update_session();
  session.channel = std::move(channel);
  // Set for failures too: the check is over either way.
  session.percent = 100;
  session.product = UpdateProduct::cli;
  session.current_version = status.current_version;
  session.latest_version = status.latest_version;
  session.phase = UpdateSessionPhase::succeeded;
  session.detail = status.message;
  // Kept by the last branch, so a failed check has one title in the notification and another in
  // the session.
  std::string_view notification = check_failed_title;
  if (status.status == publishing_status) {
    session.title = std::string(publishing_title);
    notification = publishing_title;
  } else if (status.status == packaged_status) {
    session.title = std::string(packaged_title);
    session.action = std::string(open_desktop_release_action);
    notification = packaged_title;
  } else if (status.status == current_status) {
    session.title = std::string(current_title);
    notification = current_title;
  } else {
    session.phase = UpdateSessionPhase::failed;
    session.title = std::string(unfinished_title);
    // Replaces the message set as detail above; the message moves to the error field, so the user
    // reads that nothing changed and the cause is still kept.
    session.detail = std::string(unfinished_detail);
    session.error = status.message;
  }
  return {std::move(session), std::string(notification)};
}

// The failed flag outranks the word, because a refused run carries the status of earlier work:
// busy with the word "current" still gives the failure title. Words not matched here give the
// up-to-date title.
std::string_view tray_core_update_notification_title(bool failed, std::string_view status_word) {
  if (failed) return failed_title;
  if (status_word == packaged_status) return packaged_title;
  if (status_word == publishing_status) return publishing_title;
  return current_title;
}

// Expects services with the gaps filled, as both classes below hold them. Without a session
// controller the result is still announced by the notification.
void show_tray_check_result(ApplicationHandle& app, const CoreUpdateStatus& status, const TrayUpdateServices& services,
                            UpdateProduct product) {
  TrayCheckPresentation shown =
      present_tray_check_result(status, channel_word(select_core_update_channel(status.current_version)));
  // Overwrites the cli product that present_tray_check_result sets, so a Desktop failure stays a
  // Desktop session.
  shown.session.product = product;
  if (const auto sessions = get_update_session_controller_state(app)) {
    publish_update_session(*sessions, app, std::move(shown.session));
  }
  services.restore_native_frontend(app);
  services.notify(app, build_notification_request(shown.notification_title, tray_update_notification_body));
}

// Runs the whole update on the calling thread and returns when the session has ended. Services
// must have their gaps filled. The channel and command are fixed before the run, so the started
// and finished events agree even if the update changes the version.
void run_tray_core_update(ApplicationHandle& app, TrayUpdateClaim claim, const TrayUpdateServices& services) {
  // 1.-4.
  if (const auto tray = get_tray_controller_state(app)) {
    // The item is not restored by hand below; dropping the claim refreshes it.
    set_menu_item_enabled(app, *tray->items().core_update, false);
    set_menu_item_text(app, *tray->items().core_update, updating_text);
  }
  const std::optional<std::string> current = resolve_displayed_core_version(app);
  const bool stable = select_core_update_channel(current);
  const std::string channel = channel_word(stable);
  const std::string_view command = stable ? stable_command : alpha_command;
  DiagnosticEvent started{.event = tray_update_event,
                          .outcome = "started",
                          .phase = tray_phase,
                          .runtime_selection = channel,
                          .command = command,
                          .detail = started_detail};
  if (current) started.core_version = *current;
  record_diagnostic_event(app, started);
#ifdef TAVREN_TEST_HOOKS
  if (test_hook_enabled(tray_update_hook)) {
    write_test_hook_line(item_hook_line, is_core_update_available(app) ? update_item_text : check_item_text);
    write_test_hook_line(channel_hook_line, channel);
  }
#endif
  services.restore_native_frontend(app);

  // 6.
  TrayUpdateOutcome outcome;
  const auto sessions = get_update_session_controller_state(app);
  if (!sessions) {
    // A refusal takes the same closing steps as a run, so it too is recorded, notified and gives
    // the item back.
    outcome = {true, no_sessions_code, std::string(no_sessions_detail), read_status_or_default(app)};
  } else if (!sessions->try_claim_busy()) {
    services.restore_native_frontend(app);
    outcome = {true, busy_code, std::string(busy_detail), read_status_or_default(app)};
  } else {
    {
      // The inner block ends the hold before the status is read and before a Desktop install is
      // tried, so neither happens with the session still marked busy.
      const BusyHold busy(*sessions);
      services.run_core_update_session(app);
    }
    CoreUpdateStatus status = read_status_or_default(app);
    if (status.status == failed_status) {
      // Braced initializers are evaluated left to right, so the message is copied before the
      // status is moved away.
      outcome = {true, update_failed_code, status.message, std::move(status)};
    } else if (services.start_desktop_install(app, &claim)) {
      services.notify(app, build_notification_request(desktop_install_title, tray_update_notification_body));
      return;  // the install holds the claim (or it is dropped here when the install took none)
    } else {
      outcome = {false, std::nullopt, status.message, std::move(status)};
    }
  }

  // 7.-13.
  claim.release();
  // Prefers the version the status reports and resolves the displayed one only when it has none.
  cache_tray_core_version(app, outcome.status.current_version ? outcome.status.current_version
                                                              : resolve_displayed_core_version(app));
  services.refresh_core_status(app);
  (void)app.emit(refresh_event, nullptr);
  DiagnosticEvent finished{.event = tray_update_event,
                           .outcome = outcome.failed ? "failed" : "completed",
                           .code = outcome.code,
                           .phase = tray_phase,
                           .runtime_selection = channel,
                           .command = command,
                           .detail = outcome.detail};
  if (outcome.status.current_version) finished.core_version = *outcome.status.current_version;
  record_diagnostic_event(app, finished);
  services.notify(app, build_notification_request(
                           tray_core_update_notification_title(outcome.failed, outcome.status.status),
                           tray_update_notification_body));
#ifdef TAVREN_TEST_HOOKS
  if (test_hook_enabled(tray_update_hook)) {
    // A refusal writes the failed word here even when the status it carries says something else.
    write_test_hook_line(status_hook_line, outcome.failed ? failed_status : std::string_view(outcome.status.status));
  }
#endif
}

CoreTrayUpdateCheck::CoreTrayUpdateCheck(TrayUpdateServices services)
    : services_(with_tray_update_defaults(std::move(services))) {}

bool CoreTrayUpdateCheck::select_core_update_channel(std::optional<std::string_view> core_version) {
  return tavren::select_core_update_channel(core_version);
}

// Takes the first step that applies and returns. Returning without moving the claim on drops it
// with this frame.
void CoreTrayUpdateCheck::run_tray_update_check(ApplicationHandle& app, TrayUpdateClaim claim) {
  // 1. A ready Desktop update goes first; the Core is not looked at. The install shows its own
  // session; the claim goes with this frame, so the item reads the install's percent.
  if (services_.start_desktop_install(app, nullptr)) return;
  // 2. A visible Core update session runs already.
  if (const auto sessions = get_update_session_controller_state(app); sessions && sessions->is_busy()) {
    services_.restore_native_frontend(app);
    return;
  }
#ifdef TAVREN_TEST_HOOKS
  // 3.
  if (test_hook_enabled(tray_update_hook)) {
    run_tray_core_update(app, std::move(claim), services_);
    return;
  }
#endif
  // 4. The Desktop's own check failed: no Core check. The session is the Desktop's, so that trying
  // again checks the Desktop again.
  if (const auto desktop = read_desktop_update_progress(app); desktop && desktop->phase == failed_status) {
    show_tray_check_result(app,
                           {std::string(failed_status), std::string(desktop_check_failed_message),
                            app.configuration().version, std::nullopt, std::nullopt, std::nullopt},
                           services_, UpdateProduct::desktop);
    return;
  }
  // 5.-6.
  const auto controller = get_core_update_controller_state(app);
  if (!controller) {
    show_tray_check_result(app,
                           {std::string(failed_status), std::string(core_check_unfinished),
                            resolve_displayed_core_version(app), std::nullopt, std::nullopt, std::nullopt},
                           services_);
    return;
  }
  const CoreUpdateStatus result = services_.check_core_update(app, *controller);
  // The version comparison decides before the status word does: a newer latest version starts the
  // update, whatever word came with it.
  if (is_newer_version(result.current_version, result.latest_version)) {
    run_tray_core_update(app, std::move(claim), services_);
    return;
  }
  show_tray_check_result(app, result, services_);
  // 7. The claim goes with this frame: the flag is cleared and the update item given back.
}

CoreTrayUpdateDriver::CoreTrayUpdateDriver(TrayUpdateServices services)
    : services_(with_tray_update_defaults(std::move(services))) {}

// Blocks until the start-up warmup has an outcome, so it belongs on a thread that may wait. Only a
// ready warmup refreshes the tray; the update is tried after other outcomes as well.
void CoreTrayUpdateDriver::drive_e2e_tray_update(ApplicationHandle& app) {
  if (const auto warmup = get_core_warmup_state(app)) {
    const WarmupOutcome outcome = warmup->wait_for_warmup_outcome();
    if (const auto* ready = std::get_if<WarmupReady>(&outcome)) refresh_tray_from_snapshot(app, ready->bootstrap);
  }
  const auto tray = get_tray_controller_state(app);
  // A false claim means the flag was not obtained, so no TrayUpdateClaim may be built: its
  // destructor would clear a flag held by someone else.
  if (!tray || !tray->claim_tray_update()) {
    services_.restore_native_frontend(app);
    return;
  }
  TrayUpdateClaim claim(app, tray);
  const auto workers = get_tray_workers_state(app);
  // Without a way to start a worker, the update runs on this thread instead.
  if (!workers || !workers->start_thread) {
    run_tray_core_update(app, std::move(claim), services_);
    return;
  }
  // The services are copied so that the thread does not depend on this driver, while the
  // application is held by reference and must outlive the thread. The lambda is mutable to move
  // the claim out, and move-only because of it. If it is destroyed without running, the captured
  // claim still clears the flag.
  workers->start_thread([&app, services = services_, claim = std::move(claim)]() mutable {
    run_tray_core_update(app, std::move(claim), services);
  });
}

}  // namespace tavren
