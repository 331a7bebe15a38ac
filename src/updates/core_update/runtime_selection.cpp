/*
 * Chooses which Core the process runs and passes the choice on through the cached managed Core
 * path, the persisted update state and the controller's start status. select_startup_runtime first
 * prepares the runtime folders, then takes either the override branch or the promotion branch,
 * whose fallback is the bundled Core. settle_startup_preferences has to run after it, because the
 * channel of a fresh preferences file depends on the status that the selection published. Neither
 * step returns an error to its caller: a failed selection step ends in a diagnostic event or a
 * fallback, and failed saves are ignored.
 */
#include "updates/core_update/runtime_selection.h"

#include <optional>
#include <string>

#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/diagnostics.h"
#include "core/preferences.h"
#include "platform/environment.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/support.h"
#include "updates/desktop_update/status.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view initialize_event = "managed_core_initialize";
constexpr std::string_view selection_event = "runtime_selection";
constexpr std::string_view selection_phase = "runtime_selection";
constexpr std::string_view initialize_failed_code = "managed_core_initialize_failed";
constexpr std::string_view promotion_failed_code = "bundled_promotion_failed";
constexpr std::string_view override_detail =
    "The explicit Desktop Core override was selected before startup warmup.";
constexpr std::string_view override_selection = "explicit ORVEL_TAVREN_DESKTOP_CORE override selected";
constexpr std::string_view promoted_detail =
    "A verified copy of the reviewed bundled Core was installed as the managed runtime.";
constexpr std::string_view promoted_selection = "promoted bundled runtime selected";
constexpr std::string_view fallback_selection = "verified bundled runtime selected after promotion failure";
constexpr std::string_view bundled_detail =
    "Desktop selected the reviewed bundled Core before starting the single native warmup.";
constexpr std::string_view bundled_selection = "reviewed bundled runtime selected";
constexpr std::string_view completed_detail = "Runtime selection completed before the shared Core warmup started.";
// fresh_update_channel compares the published status with this text, so the writer and the reader
// have to share the one constant.
constexpr std::string_view managed_externally_status = "managed_externally";
constexpr std::string_view packaged_status = "packaged";
constexpr std::string_view stable_channel = "stable";
constexpr std::string_view beta_channel = "beta";

// Milliseconds of a monotonic duration, saturating; negative durations count as 0.
std::uint64_t saturating_ms(Clock::duration duration) {
  // Without this test a negative count would become a huge unsigned value. The cast below drops
  // fractions, so 1.9 ms gives 1 and 0.4 ms gives 0.
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Fields not set here keep their default values. The two timestamps come from the persisted state,
// so the times recorded by an earlier run show up again after a restart.
CoreUpdateStatus start_status(std::string_view status, std::string_view message,
                              std::optional<std::string> current_version, const PersistentUpdateState& state) {
  CoreUpdateStatus start;
  start.status = std::string(status);
  start.message = std::string(message);
  start.current_version = std::move(current_version);
  start.last_checked_at = state.last_checked_at;
  start.last_updated_at = state.last_updated_at;
  return start;
}

// Without a controller the status is dropped and the selection simply goes on.
void publish(const std::shared_ptr<CoreUpdateController>& controller, CoreUpdateStatus status) {
  if (controller) set_core_update_status(*controller, std::move(status));
}

void select_override(ApplicationHandle& app, const std::shared_ptr<CoreUpdateController>& controller,
                     const PersistentUpdateState& state) {
  // An empty managed slot lets later Core resolution reach the override instead of a managed path
  // cached before.
  set_cached_managed_core_path(std::nullopt);
  record_diagnostic_event(app, {.event = selection_event,
                                .outcome = "selected",
                                .phase = selection_phase,
                                .runtime_kind = core_runtime_source_text(CoreRuntimeSource::override),
                                .runtime_selection = override_selection,
                                .detail = override_detail});
  // The version given here is the last one persisted; the override's executable is not asked for
  // its own.
  publish(controller, start_status(managed_externally_status, external_core_message, state.last_version, state));
}

// The promotion with the bundled fallback; gives the current version.
std::optional<std::string> promote_or_fall_back(ApplicationHandle& app, const CoreUpdatePaths& paths,
                                                const StartupRuntimeSettings& settings) {
  auto inputs = settings.promotion_inputs();
  // The version is copied out now because the inputs are moved into the promotion below, while the
  // fallback still needs it for its events and its return value.
  std::optional<std::string> reviewed;
  if (inputs.reviewed_version) reviewed = inputs.reviewed_version->text;

  // Start-up waits here, by default for up to 30 seconds. Whatever error comes back, the bundled
  // fallback below handles it in the same way.
  auto installed = install_bundled_as_managed_within(paths, std::move(inputs), settings.promotion_deadline);
  if (installed) {
    set_cached_managed_core_path(installed->path);
    record_diagnostic_event(app, {.event = selection_event,
                                  .outcome = "selected",
                                  .core_version = installed->version,
                                  .phase = selection_phase,
                                  .runtime_kind = core_runtime_source_text(CoreRuntimeSource::managed),
                                  .runtime_selection = promoted_selection,
                                  .detail = promoted_detail});
    return installed->version;
  }

  const std::string reason = core_update_error_message(installed.error());
  const auto bundled_kind = core_runtime_source_text(CoreRuntimeSource::bundled);
  // A failed promotion gives two events: this one with the error code and the reason, then a
  // "selected" event for the bundled Core. That way the override, the promotion and the fallback
  // each end in one "selected" event.
  record_diagnostic_event(app, {.event = selection_event,
                                .outcome = "fallback",
                                .code = promotion_failed_code,
                                .core_version = reviewed,
                                .phase = selection_phase,
                                .runtime_kind = bundled_kind,
                                .runtime_selection = fallback_selection,
                                .detail = reason});
  // Emptying the slot keeps a path cached earlier from outliving the failed promotion; later Core
  // commands then resolve to the bundled copy.
  set_cached_managed_core_path(std::nullopt);
  record_diagnostic_event(app, {.event = selection_event,
                                .outcome = "selected",
                                .core_version = reviewed,
                                .phase = selection_phase,
                                .runtime_kind = bundled_kind,
                                .runtime_selection = bundled_selection,
                                .detail = bundled_detail});
  // This is none when the inputs named no reviewed version. The caller then keeps the older
  // last_version in the state and publishes a status without a current version.
  return reviewed;
}

// The Desktop's own version is tested first: when its default channel is not stable, the answer is
// "beta" and the Core is not consulted. Otherwise the Core version in the controller's status
// decides, and without a controller the default status stands in for it.
std::string fresh_update_channel(ApplicationHandle& app) {
  if (choose_default_desktop_channel(app.configuration().version) != DesktopUpdateChannel::stable) {
    return std::string(beta_channel);
  }
  const auto controller = get_core_update_controller_state(app);
  const CoreUpdateStatus status = controller ? read_core_update_status(*controller) : make_default_core_update_status();
  // An override gets "stable" whatever version the status holds, since that version is only the
  // last persisted one and need not match the chosen executable.
  if (status.status == managed_externally_status) return std::string(stable_channel);
  // The view points into `status`, which therefore has to stay alive until the channel has been
  // worked out.
  std::optional<std::string_view> version;
  if (status.current_version) version = *status.current_version;
  return std::string(core_channel_of_version(version) == CoreChannel::alpha ? beta_channel : stable_channel);
}

}  // namespace

void ManagedStartupRuntime::select_startup_runtime(ApplicationHandle& app) {
  const auto controller = get_core_update_controller_state(app);
  // The clock is monotonic, so a change of the system time cannot distort the durations. The
  // measured span includes the folder set-up.
  const auto start = Clock::now();

  auto paths = resolve_core_update_paths(app);
  // A folder failure is stored in `paths` as its error, so the one branch below handles both an
  // unknown directory and a failed creation.
  if (paths) {
    if (auto created = create_core_update_dirs(*paths); !created) paths = std::unexpected(created.error());
  }
  // At this point the cached path, the controller's status and the state file are still untouched,
  // so leaving here lets the start go on with their earlier values.
  if (!paths) {
    const std::string reason = core_update_error_message(paths.error());
    record_diagnostic_event(app, {.event = initialize_event,
                                  .outcome = "skipped",
                                  .code = initialize_failed_code,
                                  .duration_ms = saturating_ms(Clock::now() - start),
                                  .phase = selection_phase,
                                  .detail = reason});
    return;
  }

  // A state file that is missing or cannot be read counts as an empty state, not as a failure.
  PersistentUpdateState state = read_core_update_state(paths->state).value_or(PersistentUpdateState{});
  if (state.schema.empty()) state.schema = std::string(core_update_state_schema);

  // Only the promotion branch requests a hook rebind and writes the state file; the override
  // branch leaves both alone.
  if (platform::environment_variable(core_override_variable)) {
    select_override(app, controller, state);
  } else {
    auto current_version = promote_or_fall_back(app, *paths, settings_);
    // The request is made after a promotion and after a fallback alike. It is only a mark here,
    // because the hooks are reinstalled later, once the Core is ready.
    if (controller) controller->mark_rebind_pending();
    // An unknown version leaves the stored one in place. The result of the write below is ignored
    // because the runtime is already chosen; a failure costs only the record for the next start.
    if (current_version) replace_text_if_changed(state.last_version, *current_version);
    (void)write_core_update_state(paths->state, state);
    // The status takes current_version and not state.last_version, so an unknown version shows as
    // none instead of as an older one.
    publish(controller, start_status(packaged_status, bundled_core_platform_message, current_version, state));
  }

  std::optional<std::string> current;
  // The version is read back from the controller, so the event carries none when there is no
  // controller.
  if (controller) current = read_core_update_status(*controller).current_version;
  record_diagnostic_event(app, {.event = initialize_event,
                                .outcome = "completed",
                                .duration_ms = saturating_ms(Clock::now() - start),
                                .core_version = current,
                                .phase = selection_phase,
                                .detail = completed_detail});
}

void ManagedStartupRuntime::settle_startup_preferences(ApplicationHandle& app) {
  auto stored = load_preferences(app);
  if (!stored) {
    DesktopPreferences fresh = make_default_preferences();
    fresh.update_channel = fresh_update_channel(app);
    (void)save_preferences(app, fresh);
    return;
  }
  // Returning before any save preserves the channel in a current file; the reset to "stable" below
  // would otherwise overwrite it at every start.
  if (stored->schema == preferences_schema) return;
  DesktopPreferences migrated = stored->preferences;
  migrated.update_channel = std::string(stable_channel);
  (void)save_preferences(app, migrated);
}

// startup_runtime.cpp defines the same function for BundledStartupRuntime, so a program can link
// only one of the two definitions.
std::shared_ptr<StartupRuntime> make_startup_runtime() { return std::make_shared<ManagedStartupRuntime>(); }

}  // namespace tavren
