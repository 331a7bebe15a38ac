/*
 * Decides when to look for a newer Desktop version, asks the updater, and records the answer in
 * the controller's published status, the coordinator's ready flag and the state file. The periodic
 * loop, the command, the channel-change recheck and the tray's hand-off share
 * check_for_desktop_update, where the controller's busy flag keeps a second check or an install
 * from overlapping. Callers read the state first and pass it in by value; the check writes it back
 * with the result. The tray road can skip the check when the file already holds a newer offer, and
 * then goes on to start_desktop_install.
 */
#include "app/desktop_update_check.h"

#include <thread>
#include <utility>

#include "app/dashboard_handoff.h"
#include "app/desktop_update_install.h"
#include "app/tray_model.h"
#include "app/tray_status.h"
#include "app/tray_update_check.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "core/makers_web_service.h"
#include "core/preferences.h"
#include "core/rfc3339.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/status.h"
#include "updates/update_time.h"

namespace tavren {
namespace {

// Gives the busy flag back when the road that claimed it ends, whichever road that is.
class BusyRelease {
 public:
  // Takes over a claim that was already made. Build it only after try_claim_busy() returned true,
  // or the destructor would free a flag that another check or install holds.
  explicit BusyRelease(DesktopUpdateController& controller) : controller_(controller) {}
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;
  ~BusyRelease() { controller_.release_busy(); }

 private:
  DesktopUpdateController& controller_;
};

using CheckOutcome = std::expected<std::optional<DesktopRelease>, std::string>;

// An updater that cannot be built comes back as an error text just like a check that fails, so the
// caller needs one failure branch. A value with an empty optional inside is no error: it means no
// newer release was offered.
CheckOutcome ask_updater(ApplicationHandle& app) {
  auto updater = build_desktop_updater(app);
  if (!updater) return std::unexpected(std::move(updater.error()));
  return (*updater)->check();
}

bool should_check(const PersistentDesktopUpdateState& state, bool first_pass, std::size_t core_updates_in_flight,
                  std::chrono::system_clock::time_point now) {
  // This test comes first, so a Core update in flight holds the check back even on the first pass
  // or when no check time is stored.
  if (core_updates_in_flight > 0) return false;
  // The loop asks only while the published phase is not "ready", so a stored offer here is one the
  // status does not show yet. The first pass asks again whatever the age of that offer.
  if (first_pass && state.last_result == desktop_update_result_available) return true;
  if (!state.last_checked_at) return true;
  const auto checked = parse_rfc3339(*state.last_checked_at);
  if (!checked) return true;
  // A time ahead of the clock (a clock set back, an edited file) counts as long ago, so that it
  // cannot hold the schedule off until the clock catches up.
  const auto age = whole_seconds_between(*checked, utc_time(now));
  if (age < std::chrono::seconds::zero()) return true;
  // A check 1800 seconds old is too fresh, while one exactly 3600 seconds old is due. A missing or
  // unreadable time was already treated as due above.
  return age >= desktop_check_min_age;
}

// False when either version cannot be parsed, and false for equal versions. The equal case matters
// after an update: the state file may still name as its offer the version that is now running.
bool is_newer_desktop_version(std::string_view candidate, std::string_view running) {
  const auto offered = parse_desktop_version(candidate);
  const auto current = parse_desktop_version(running);
  return offered && current && *offered > *current;
}

// Polls the status and returns nothing, so the caller has to read the phase again. With the
// default limit of 8000 ms and interval of 200 ms that is about 40 reads. The phase is read before
// the first sleep, so a status that is already "ready" costs no delay.
void wait_for_ready(DesktopUpdateController& controller, const DesktopReadyWait& wait) {
  const auto now = [&] { return wait.now ? wait.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  while (now() - start < wait.limit) {
    if (controller.read_status().phase == DesktopUpdatePhase::ready) return;
    if (wait.sleep) {
      wait.sleep(wait.interval);
    } else {
      std::this_thread::sleep_for(wait.interval);
    }
  }
}

bool check_and_start(ApplicationHandle& app, TrayUpdateClaim* tray_claim, const DesktopReadyWait& wait) {
  const auto coordinator = get_update_coordinator_state(app);
  const auto controller = get_desktop_update_controller_state(app);
  if (!coordinator || !controller) return false;
  auto state = read_desktop_update_state(app);
  auto status = controller->read_status();

  // A stored offer needs both a last result of "available" and a version newer than the running
  // one. After a failed check the file may still hold last_known_latest, but its result is
  // "failed", so this shortcut is not taken.
  if (status.phase != DesktopUpdatePhase::ready && state.last_result == desktop_update_result_available &&
      state.last_known_latest &&
      is_newer_desktop_version(*state.last_known_latest, app.configuration().version)) {
    auto promoted = controller->read_status();
    promoted.phase = DesktopUpdatePhase::ready;
    promoted.latest_version = state.last_known_latest;
    promoted.message = std::string(desktop_update_ready_message);
    promoted.percent.reset();
    coordinator->set_desktop_update_ready(true);
    publish_desktop_update_status(*controller, app, std::move(promoted));
    status = controller->read_status();
  }

  if (status.phase != DesktopUpdatePhase::ready) {
    const bool was_checking = status.phase == DesktopUpdatePhase::checking;
    check_for_desktop_update(app, *controller, *coordinator, std::move(state));
    // The check returns at once when another one holds the busy flag, so "checking" before or
    // after the call points to a check on another thread whose answer is worth waiting for. When
    // this call did the whole check itself, the outcome is already published and no wait follows.
    if (was_checking || controller->read_status().phase == DesktopUpdatePhase::checking) wait_for_ready(*controller, wait);
  }

  if (controller->read_status().phase != DesktopUpdatePhase::ready) return false;
  // The gate moves the tray's claim out only once nothing can refuse the install any more, so
  // returning false here leaves the claim with the caller.
  if (!start_desktop_install(app, *controller, tray_claim)) return false;
  restore_native_frontend(app);
  return true;
}

}  // namespace

std::expected<std::shared_ptr<DesktopUpdater>, std::string> build_desktop_updater(ApplicationHandle& app) {
  const auto& configuration = app.configuration();
  // Preferences are loaded on each call, so a change of channel takes effect with the next updater
  // built, without a restart.
  const auto preferences = load_preferences_or_default(app);
  const auto channel = parse_desktop_update_channel(preferences.update_channel, configuration.version);
  DesktopUpdaterSettings settings{desktop_update_feed_url(desktop_update_channel_name(channel)),
                                  configuration.updater.public_key, configuration.version,
                                  channel == DesktopUpdateChannel::stable};
  if (const auto source = app.controllers().get<DesktopUpdaterSource>(); source && source->make) {
    return source->make(settings);
  }
  return make_running_copy_updater(settings);
}

void check_for_desktop_update(ApplicationHandle& app, DesktopUpdateController& controller,
                              UpdateCoordinator& coordinator, PersistentDesktopUpdateState state) {
  if (!controller.try_claim_busy()) return;
  const BusyRelease release(controller);

  auto status = controller.read_status();
  status.phase = DesktopUpdatePhase::checking;
  status.message.clear();
  status.percent.reset();
  publish_desktop_update_status(controller, app, status);

  // Optional because the outcome is assigned inside the try block but used after it. Past the
  // block it holds a value, since the catch road rethrows.
  std::optional<CheckOutcome> asked;
  try {
    asked = ask_updater(app);
  } catch (...) {
    // A check that ends without an answer does not leave "checking" on screen; its caller learns
    // that it did not finish.
    auto failed = controller.read_status();
    failed.phase = DesktopUpdatePhase::failed;
    failed.message = std::string(desktop_update_check_failed_message);
    failed.percent.reset();
    publish_desktop_update_status(controller, app, std::move(failed));
    throw;
  }
  const auto& outcome = *asked;

  const auto checked_at = format_update_timestamp(std::chrono::system_clock::now());
  stamp_desktop_update_state_schema(state);
  // Stamped for a failed answer too, so a failure also counts towards the minimum age in
  // should_check. A check that threw never gets here, and the file keeps its older time.
  state.last_checked_at = checked_at;
  status = controller.read_status();
  status.checked_at = checked_at;
  status.percent.reset();

  if (!outcome) {
    // The known latest version and the coordinator's ready flag are left as they were: a failed
    // check says nothing about whether an earlier offer still stands.
    state.last_result = std::string(desktop_update_result_failed);
    status.phase = DesktopUpdatePhase::failed;
    status.message = std::string(desktop_update_check_failed_message);
    record_diagnostic_event(app, {.event = desktop_self_update_diagnostic,
                                  .outcome = "failed",
                                  .code = desktop_update_check_failed_code,
                                  .detail = outcome.error()});
  } else if (!*outcome) {
    state.last_result = std::string(desktop_update_result_current);
    state.last_known_latest.reset();
    status.phase = DesktopUpdatePhase::idle;
    status.latest_version.reset();
    status.message.clear();
    coordinator.set_desktop_update_ready(false);
  } else {
    const std::string& version = (*outcome)->version;
    state.last_result = std::string(desktop_update_result_available);
    state.last_known_latest = version;
    status.phase = DesktopUpdatePhase::ready;
    status.latest_version = version;
    status.message = std::string(desktop_update_ready_message);
    // An offer found by a check shows again even if the user had dismissed the earlier status.
    status.dismissed = false;
    coordinator.set_desktop_update_ready(true);
    // The version last notified is kept in the state file, so repeated checks, also after a
    // restart, notify once per version. A result of "current" does not clear it.
    if (state.last_notified_version != version) {
      state.last_notified_version = version;
      send_notification_if_enabled(
          app, build_notification_request(desktop_update_notification_title, desktop_update_notification_body));
    }
    record_diagnostic_event(app, {.event = desktop_self_update_diagnostic,
                                  .outcome = "ready",
                                  .core_version = version,
                                  .detail = desktop_update_ready_detail});
  }

  // The busy flag is still held while the file is written and the status published, because
  // `release` is destroyed only when the function returns.
  write_desktop_update_state(app, state);
  publish_desktop_update_status(controller, app, std::move(status));
}

DesktopCheckerClock system_desktop_checker_clock() {
  return {[](std::chrono::seconds duration) {
            std::this_thread::sleep_for(duration);
            return true;
          },
          [] { return std::chrono::system_clock::now(); }};
}

void run_desktop_update_checker(ApplicationHandle& app, const DesktopCheckerClock& clock) {
  bool first_pass = true;
  for (;;) {
    std::chrono::seconds pause = desktop_check_interval;
    bool keep_first_pass = false;
    // Looked up again on every pass, so a pass that finds either of them unmanaged simply sleeps
    // and the next one tries again.
    const auto coordinator = get_update_coordinator_state(app);
    const auto controller = get_desktop_update_controller_state(app);
    if (coordinator && controller && controller->read_status().phase != DesktopUpdatePhase::ready) {
      auto state = read_desktop_update_state(app);
      const auto in_flight = coordinator->core_updates_in_flight();
      if (should_check(state, first_pass, in_flight, clock.now())) {
        check_for_desktop_update(app, *controller, *coordinator, std::move(state));
      } else if (coordinator->core_updates_in_flight() > 0) {
        pause = desktop_check_core_retry;
        keep_first_pass = true;
      }
    }
    if (!keep_first_pass) first_pass = false;
    if (!clock.sleep(pause)) return;
  }
}

void ScheduledDesktopUpdateChecker::run_desktop_update_checker(ApplicationHandle& app) {
  // The namespace qualifier is needed: without it the name would resolve to this one-argument
  // member and hide the free function that takes a clock.
  tavren::run_desktop_update_checker(app, system_desktop_checker_clock());
}

std::shared_ptr<DesktopUpdateChecker> make_desktop_update_checker() {
  return std::make_shared<ScheduledDesktopUpdateChecker>();
}

void run_desktop_update_recheck(ApplicationHandle& app, DesktopUpdateController& controller,
                                UpdateCoordinator& coordinator) {
  check_for_desktop_update(app, controller, coordinator, read_desktop_update_state(app));
}

void reset_desktop_update_for_channel_change(ApplicationHandle& app) {
  const auto controller = get_desktop_update_controller_state(app);
  const auto coordinator = get_update_coordinator_state(app);
  if (!controller || !coordinator) return;

  auto state = read_desktop_update_state(app);
  // Clearing the result and version keeps check_and_start from offering the old channel's release.
  // Clearing the notified version lets the new channel announce a release even if it carries the
  // same number.
  state.last_result.reset();
  state.last_known_latest.reset();
  state.last_notified_version.reset();
  stamp_desktop_update_state_schema(state);
  write_desktop_update_state(app, state);

  // Holding the busy flag, nothing else publishes a Desktop status in between. When it is held by
  // an install, the install's status stays: it publishes its own outcome.
  const bool claimed = controller->try_claim_busy();
  // A failed claim alone does not stop the reset: if the holder is only a check, the default
  // status is still published and a recheck started.
  if (!claimed && (coordinator->flags().desktop_install_active ||
                   controller->read_status().phase == DesktopUpdatePhase::installing)) {
    return;
  }
  coordinator->set_desktop_update_ready(false);
  publish_desktop_update_status(*controller, app, make_default_desktop_update_status(app.configuration().version));
  // Has to come before the thread starts, because the recheck claims the flag itself and would
  // return without asking if it were still held here. A flag held by someone else is left alone.
  if (claimed) controller->release_busy();
  // The copied shared pointers keep the controller and coordinator alive for the detached thread.
  // The application is captured by reference and must outlive it.
  std::thread([&app, controller, coordinator] { run_desktop_update_recheck(app, *controller, *coordinator); }).detach();
}

std::expected<std::string, std::string> desktop_check_self_update_task(ApplicationHandle& app) {
  const auto coordinator = get_update_coordinator_state(app);
  if (!coordinator) return std::unexpected(std::string(desktop_checks_unavailable_text));
  const auto controller = get_desktop_update_controller_state(app);
  // A missing controller is refused with the same text as a missing coordinator.
  if (!controller) return std::unexpected(std::string(desktop_checks_unavailable_text));
  check_for_desktop_update(app, *controller, *coordinator, read_desktop_update_state(app));
  return serialize_desktop_update_status(controller->read_status());
}

bool check_and_start_desktop_install(ApplicationHandle& app, const DesktopReadyWait& wait) {
  return check_and_start(app, nullptr, wait);
}

bool check_and_start_desktop_install(ApplicationHandle& app, TrayUpdateClaim&& tray_claim, const DesktopReadyWait& wait) {
  // Passes the address of the caller's own claim, not a moved copy, so it is emptied only if an
  // install really starts.
  return check_and_start(app, &tray_claim, wait);
}

}  // namespace tavren
