/*
 * Turns one Core check into a published status. A run passes the coordinator's gate, tries the
 * update lock, prepares the folders and loads the state file; then it shows a checking status,
 * resolves the Core and builds the outcome. The controller holds the live status, while the state
 * file carries the check time and last version from one run to the next. Refusals before the
 * checking status leave the state file alone. A changed version only raises the controller's
 * rebind flag; no hooks are reinstalled here.
 */
#include "updates/core_update/core_update_run.h"

#include <mutex>
#include <utility>

#include "base/unicode_text.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/rfc3339.h"
#include "updates/core_update/core_update_check.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/release_discovery.h"
#include "updates/core_update/support.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/update_session.h"
#include "updates/update_time.h"

namespace tavren {
namespace {

constexpr std::string_view failed_status = "failed";
constexpr std::string_view checking_status = "checking";
constexpr std::string_view managed_externally_status = "managed_externally";

constexpr std::string_view desktop_installing_message =
    "A Desktop app update is installing, so the Core update cannot start yet.";
constexpr std::string_view serialize_message =
    "Desktop could not serialize Core updates with an in-flight managed repair or update.";
constexpr std::string_view paths_unavailable_message = "The local Core update directory is unavailable.";
constexpr std::string_view dirs_unprepared_message = "The local Core update directory could not be prepared.";
constexpr std::string_view checking_message = "Checking for the latest version of Orvel Tavren.";
constexpr std::string_view progress_title = "Checking for the latest version";
constexpr std::string_view progress_detail = "Comparing it with the version on this computer.";
constexpr std::uint8_t progress_percent = 28;
constexpr std::string_view not_applied_head = "Core update was not applied. The existing runtime remains active. ";
constexpr std::string_view managed_externally_message =
    "This window is using a version chosen by your own setup, so this app leaves updates to it.";
constexpr std::chrono::seconds background_freshness{3600};

// Kind 9 details that name files or places stay out of user texts.
constexpr std::string_view private_detail_markers[] = {"Expected state file", "daemon-state", "approval center", "/",
                                                       "\\"};

// The failed status of a run: the versions and the last update time kept from the current status.
CoreUpdateStatus failed_run_status(const CoreUpdateController& controller, std::string message,
                                   const CoreUpdateRunSettings& settings) {
  // Starts from the live status and overwrites three fields, so a refused run still shows the
  // versions known before. The time goes into the status but not the state file, so a refusal does
  // not make the next background run count as recent.
  CoreUpdateStatus status = read_core_update_status(controller);
  status.status = std::string(failed_status);
  status.message = std::move(message);
  status.last_checked_at = format_update_timestamp(settings.now());
  return status;
}

CoreUpdateStatus store(CoreUpdateController& controller, CoreUpdateStatus status) {
  set_core_update_status(controller, status);
  return status;
}

// A background run within the hour after the last recorded check (a check in the future does
// not count).
bool checked_recently(const PersistentUpdateState& state, std::chrono::system_clock::time_point now) {
  if (!state.last_checked_at) return false;
  const auto checked = parse_rfc3339(*state.last_checked_at);
  if (!checked) return false;
  // Checked at 10:00:00, a run at 10:59:59 has an age of 3599 s and is skipped; at 11:00:00 the
  // age is 3600 s and it goes ahead.
  const auto age = whole_seconds_between(*checked, utc_time(now));
  // A clock that was set back puts the recorded check in the future; without this test, runs could
  // be skipped until the clock caught up.
  const bool in_future = *checked > utc_time(now);
  return !in_future && age < background_freshness;
}

std::optional<std::string> probe_selected_version(const CoreResult<CoreRuntimeSelection>& selection) {
  if (!selection) return std::nullopt;
  auto version = probe_core_version(selection->path);
  if (!version) return std::nullopt;
  return std::move(*version);
}

}  // namespace

// The callback keeps a reference to the app, so the handle must outlive every copy of it.
CoreUpdateProgress update_session_progress(ApplicationHandle& app) {
  return [&app](std::uint8_t percent, std::string title, std::string detail) {
    report_update_session_progress(app, percent, std::move(title), std::move(detail));
  };
}

CoreUpdateStatus run_core_update(ApplicationHandle& app, CoreUpdateController& controller, bool explicit_run,
                                 const CoreUpdateProgress& progress, std::optional<UpdateProof> proof,
                                 const CoreUpdateRunSettings& settings) {
  // No Core command takes the proof: it is released (and its texts overwritten) whatever the road.
  const std::optional<UpdateProof> released_at_end = std::move(proof);

  // 1. The coordinator's gate.
  std::optional<CoreUpdateInFlight> in_flight;
  // Without a coordinator there is no gate and the run goes on.
  if (const auto coordinator = get_update_coordinator_state(app)) {
    auto admitted = coordinator->admit_core_update(explicit_run);
    if (!admitted) {
      if (admitted.error() == CoreUpdateRefusal::skipped) return read_core_update_status(controller);
      return store(controller, failed_run_status(controller, std::string(desktop_installing_message), settings));
    }
    // Declared outside the block so that the admission lasts until the run returns; locals die in
    // reverse order, so the update lock is released before it.
    in_flight.emplace(std::move(*admitted));
  }

  // 2. Never waits: another run or a repair holds the lock.
  std::unique_lock lock(controller.update_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return store(controller, failed_run_status(controller, std::string(serialize_message), settings));

  // 3.-5.
  const auto paths = resolve_core_update_paths(app);
  if (!paths) return store(controller, failed_run_status(controller, std::string(paths_unavailable_message), settings));
  if (!create_core_update_dirs(*paths)) {
    return store(controller, failed_run_status(controller, std::string(dirs_unprepared_message), settings));
  }
  // A state file that cannot be read starts an empty record instead of failing the run; the schema
  // is then filled in for the write at the end.
  PersistentUpdateState state = read_core_update_state(paths->state).value_or(PersistentUpdateState{});
  if (state.schema.empty()) state.schema = std::string(core_update_state_schema);

  // 6.
  if (!explicit_run && checked_recently(state, settings.now())) return read_core_update_status(controller);

  // 7.-9.
  const std::optional<std::string> version = probe_selected_version(resolve_core_executable());
  // Read before the checking status replaces it, since the failure branch falls back on these
  // versions.
  const CoreUpdateStatus current = read_core_update_status(controller);
  set_core_update_status(controller, {std::string(checking_status), std::string(checking_message), version,
                                      current.latest_version, state.last_checked_at, state.last_updated_at});
  if (progress) progress(progress_percent, std::string(progress_title), std::string(progress_detail));

  // 10.-12.
  const std::string checked_at = format_update_timestamp(settings.now());
  const auto selection = resolve_core_executable();
  CoreUpdateStatus result;
  if (!selection) {
    const std::string description = describe_core_update_failure(
        CoreUpdateError::with_detail(CoreUpdateErrorKind::preflight_failed, core_error_message(selection.error())));
    state.last_checked_at = checked_at;
    state.last_error = description;
    result = {std::string(failed_status), std::string(not_applied_head) + description,
              version ? version : current.current_version, current.latest_version, checked_at, state.last_updated_at};
  } else {
    const bool external = selection->source == CoreRuntimeSource::override;
    result = external ? CoreUpdateStatus{std::string(managed_externally_status),
                                         std::string(managed_externally_message), version, std::nullopt, checked_at,
                                         std::nullopt}
                      : make_packaged_core_update_status(version);
    result.last_checked_at = checked_at;
    state.last_checked_at = checked_at;
    state.last_error.reset();
    // With "3.0.100" recorded and "3.0.101" probed, the new version is stored and the rebind flag
    // raised; the next run finds them equal and raises nothing. A first run has no recorded
    // version and so raises it too. A failed probe leaves the record alone, so it does not pass
    // for a change.
    if (version && !version->empty() && state.last_version != *version) {
      state.last_version = *version;
      controller.mark_rebind_pending();
    }
  }

  // 13.
  (void)write_core_update_state(paths->state, state);
  // The outcome does not depend on the write above. If that failed, the old record stays and the
  // next run compares against the old version again.
  return store(controller, std::move(result));
}

std::string describe_core_update_failure(const CoreUpdateError& error) {
  std::string text(core_update_error_summary(error));
  const std::string line = collapse_output_whitespace(error.detail);
  bool with_detail = false;
  switch (error.kind) {
    case CoreUpdateErrorKind::preflight_failed:
    case CoreUpdateErrorKind::approval_required:
    case CoreUpdateErrorKind::rebind_failed: with_detail = true; break;
    case CoreUpdateErrorKind::rolled_back:
      with_detail = true;
      // One marker drops the whole detail: "daemon-state mismatch" leaves just the summary, while
      // "hook check failed" is appended to it.
      for (const auto marker : private_detail_markers) {
        if (error.detail.find(marker) != std::string::npos) with_detail = false;
      }
      break;
    // Other kinds show the summary alone, so a new kind keeps its detail out of user texts until
    // it is listed here.
    default: break;
  }
  if (with_detail && !line.empty()) text += " " + line;
  return text;
}

void run_core_update_scheduler(ApplicationHandle& app, CoreUpdateController& controller,
                               const CoreUpdateSchedulerSettings& settings) {
  settings.sleep_for(core_update_scheduler_first_delay);
  while (!settings.stop || !settings.stop()) {
    (void)run_core_update(app, controller, false, {}, std::nullopt, settings.run);
    // Stop is asked only after a sleep has ended, so ending the loop promptly needs a `sleep_for`
    // that can be cut short. The six hours exceed the one-hour freshness limit, so the scheduler
    // is held back by the checks of other runs, not by its own last one.
    settings.sleep_for(core_update_scheduler_interval);
  }
}

}  // namespace tavren
