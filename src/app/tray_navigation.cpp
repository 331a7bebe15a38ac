/*
 * Turns a tray click into a dashboard route shown in the main window, in two stages. The main
 * thread brings the window forward, takes a sequence number and notes the window's address; a
 * worker thread then takes the navigation lock, the refresh lock and a bootstrap, applies that
 * bootstrap to the tray and hands the window over. The sequence is compared again after both locks
 * and right before the hand-off, because a newer click can arrive during any of these waits.
 * Without a tray there are no locks to take and the sequence checks pass.
 */
#include "app/tray_navigation.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "app/tray_controller.h"
#include "app/tray_status.h"
#include "core/application_handle.h"
#include "core/core_bootstrap.h"
#include "core/core_process.h"
#include "core/diagnostics.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view navigation_phase = "native_control_center";
constexpr std::string_view succeeded_outcome = "succeeded";
constexpr std::string_view failed_outcome = "failed";
constexpr std::string_view target_unavailable_code = "tray_dashboard_target_unavailable";
constexpr std::string_view target_unavailable_detail =
    "Desktop could not read the current window. Try the tray action again.";
constexpr std::string_view navigation_failed_code = "tray_dashboard_navigation_failed";
constexpr std::string_view no_session_detail = "Core did not return an authenticated dashboard session.";
constexpr std::string_view opened_detail = "Desktop opened the requested dashboard route.";
// The message sits inside a single-quoted JavaScript string, so an apostrophe added to the wording
// would end that string early and break the script.
constexpr std::string_view update_open_alert =
    "window.alert('An update is open. Finish or close the update, then choose Review approvals again to open your "
    "inbox.');";

// Whether the request is still the newest one; always without a tray, which has no counter.
bool is_newest(const std::shared_ptr<TrayController>& tray, std::optional<std::uint64_t> sequence) {
  // A request that carries 4 passes while the counter reads 4, and fails once a later click has
  // moved it to 5.
  return !tray || !sequence || tray->navigation_sequence() == *sequence;
}

// Where the window is: the address of a load that navigate() started and that has not committed
// yet, else the address it shows. A click that comes while the previous tray action's load is
// still on its way sees where that load goes, so the load committing meanwhile is no move of the
// window's.
std::optional<std::string> window_location(ApplicationHandle& app, ShellWindow& window) {
  std::optional<std::string> location;
  // The lambda writes to a local by reference, so this relies on run_on_main_thread returning only
  // after the lambda has run. It must also work when the caller already is the main thread, as in
  // open_dashboard_route.
  app.run_on_main_thread([&] {
    location = window.loading_url();
    if (!location) location = window.current_url();
  });
  return location;
}

// The lock of the tray when there is one.
std::unique_lock<std::mutex> lock_if_tray(const std::shared_ptr<TrayController>& tray, std::mutex& (TrayController::*lock)()) {
  // An empty unique_lock owns no mutex, so callers can hold the result either way.
  if (!tray) return {};
  return std::unique_lock<std::mutex>(((*tray).*lock)());
}

// The bootstrap the navigation goes on with: the warmup's that is just finishing, or a new one.
TrayBootstrapResult tray_bootstrap(CoreWarmup& warmup) {
  // Only a warmup that is still running is waited for. One that had already settled before the
  // click, well or badly, is not reused: the click gets a new bootstrap.
  if (!is_running(warmup.wait_for_warmup_outcome_until(0).outcome)) return bootstrap_for_tray_navigation(warmup);
  const WarmupOutcome outcome = warmup.wait_for_warmup_outcome();
  if (std::holds_alternative<WarmupReady>(outcome)) {
    auto ready = warmup.read_warmup_ready_bootstrap();
    // The bootstrap is read in a separate step after the wait, so it can be gone by now; the
    // request then ends without touching the tray or the window.
    if (!ready) return std::monostate{};
    return TrayBootstrapReady{std::move(ready->bootstrap), ready->generation};
  }
  // A warmup that ended in any other way is not reported as this click's failure; the click makes
  // its own attempt first.
  return bootstrap_for_tray_navigation(warmup);
}

// Step 6.2: the hand-off of a window that is still where the click left it.
void hand_off_for_tray(ApplicationHandle& app, const std::shared_ptr<TrayController>& tray,
                       std::optional<std::uint64_t> sequence, DashboardRoute route, const std::string& start_url,
                       const CoreBootstrap& bootstrap) {
  const auto window = get_main_window(app);
  if (!window) return;
  const auto current = window_location(app, *window);
  // The addresses are compared as whole strings, so even a changed query counts as the window
  // having moved. Leaving here records no event, since the clock and the outcome start below.
  if (!current || *current != start_url || !is_newest(tray, sequence)) return;

  const auto start = Clock::now();
  std::string_view outcome = succeeded_outcome;
  std::optional<std::string_view> code;
  std::string detail(opened_detail);
  const auto& session_url = bootstrap.dashboard.session_url;
  // A missing session address and a failed opening share one code; the detail text tells them
  // apart.
  if (!session_url || session_url->empty()) {
    outcome = failed_outcome;
    code = navigation_failed_code;
    detail = no_session_detail;
  } else if (auto opened = open_dashboard_in_window(app, *session_url, route); !opened) {
    outcome = failed_outcome;
    code = navigation_failed_code;
    detail = std::move(opened.error());
  }
  record_diagnostic_event(app, {.event = tray_navigation_event,
                                .outcome = outcome,
                                .code = code,
                                .duration_ms = saturating_milliseconds(Clock::now() - start),
                                .core_version = bootstrap.core_version,
                                .phase = navigation_phase,
                                .runtime_selection = dashboard_route_name(route),
                                .detail = detail});
}

}  // namespace

void open_inbox_on_main_thread(ApplicationHandle& app) { open_dashboard_route(app, DashboardRoute::inbox); }

void open_dashboard_route(ApplicationHandle& app, DashboardRoute route) {
  show_main_window(app);
  // Returning before a sequence number is taken means that a click during an update does not
  // overtake a navigation already on its way.
  if (is_update_session_active(app)) {
    if (auto window = get_main_window(app)) eval_window_script(app, *window, std::string(update_open_alert));
    return;
  }
  const auto tray = get_tray_controller_state(app);
  std::optional<std::uint64_t> sequence;
  // The number is taken before the address is read, so this click overtakes older requests even
  // when the address turns out to be unreadable.
  if (tray) sequence = tray->next_navigation_sequence();
  std::optional<std::string> url;
  if (auto window = get_main_window(app)) url = window_location(app, *window);
  if (!url) {
    record_tray_navigation_failure(app, route, target_unavailable_code, target_unavailable_detail);
    return;
  }
  const auto workers = get_tray_workers_state(app);
  if (!workers || !workers->start_thread) return;
  // The thread keeps a plain pointer to the application, which therefore has to outlive it. The
  // address is moved in, as nothing here needs it afterwards.
  workers->start_thread([request = TrayNavigationRequest{&app, sequence, route, std::move(*url)}]() mutable {
    run_tray_navigation_thread(std::move(request));
  });
}

void run_tray_navigation_thread(TrayNavigationRequest request) { run_latest_tray_navigation(request); }

void run_latest_tray_navigation(const TrayNavigationRequest& request) {
  ApplicationHandle& app = *request.app;
  const auto tray = get_tray_controller_state(app);
  // Held until the navigation ends, so requests run one at a time. If clicks 2 and 3 arrive while
  // 1 holds the lock, 2 fails the check below whenever its turn comes, and only 3 goes on to a
  // bootstrap. `tray` is declared first so that the mutex outlives the lock on it.
  const auto navigation_lock = lock_if_tray(tray, &TrayController::navigation_lock);
  if (!is_newest(tray, request.sequence)) return;
  run_tray_navigation(app, request.sequence, request.route, request.window_url);
}

void run_tray_navigation(ApplicationHandle& app, std::optional<std::uint64_t> sequence, DashboardRoute route,
                         const std::string& start_url) {
  const auto tray = get_tray_controller_state(app);
  // Taken inside the navigation lock; code that needs both must keep this order or risk a
  // deadlock. It stays held through the bootstrap and the hand-off, which wait for the main
  // thread, so the main thread must not block on it.
  const auto refresh_lock = lock_if_tray(tray, &TrayController::refresh_lock);
  if (!is_newest(tray, sequence)) return;
  const auto warmup = get_core_warmup_state(app);
  if (!warmup) return;

  const TrayBootstrapResult result = tray_bootstrap(*warmup);
  if (const auto* failed = std::get_if<TrayBootstrapFailed>(&result)) {
    // A failure that started from generation 7 says nothing about the Core once the shared outcome
    // is at 8, so it is dropped without changing the tray or recording an event.
    if (failed->generation != warmup->generation()) return;
    show_tray_core_unknown(app, failed->error.kind == CoreErrorKind::unsupported_version);
    record_tray_navigation_failure(app, route, core_error_support_code(failed->error),
                                   core_error_message(failed->error));
  } else if (const auto* ready = std::get_if<TrayBootstrapReady>(&result)) {
    if (ready->generation != warmup->generation()) return;
    // The tray is refreshed first and regardless of the window: the bootstrap is current even if
    // the hand-off then finds that the window has moved.
    refresh_tray_from_snapshot(app, ready->bootstrap);
    hand_off_for_tray(app, tray, sequence, route, start_url, ready->bootstrap);
  }
}

TrayBootstrapResult bootstrap_for_tray_navigation(CoreWarmup& warmup) {
  const auto generation = warmup.is_warmup_finished();
  if (!generation) return std::monostate{};
  const auto start = Clock::now();
  auto resolved = resolve_and_bootstrap_core(core_deadline::bootstrap);
  if (!resolved) return TrayBootstrapFailed{std::move(resolved.error()), *generation};
  // The bootstrap is passed without a move because the result below still needs it. The result
  // carries the generation returned here, not the starting one: if storing moves it from 7 to 8,
  // returning 7 would make the caller's check discard a good bootstrap.
  auto stored = warmup.replace_warmup_bootstrap(*generation, resolved->bootstrap, resolved->selection.source,
                                                saturating_milliseconds(Clock::now() - start));
  if (!stored) return std::monostate{};
  return TrayBootstrapReady{std::move(resolved->bootstrap), *stored};
}

void record_tray_navigation_failure(ApplicationHandle& app, DashboardRoute route, std::string_view code,
                                    std::string_view detail) {
  record_diagnostic_event(app, {.event = tray_navigation_event,
                                .outcome = failed_outcome,
                                .code = code,
                                .phase = navigation_phase,
                                .runtime_selection = dashboard_route_name(route),
                                .command = core_bootstrap_command_text,
                                .timeout_ms = warmup_timeout_ms,
                                .detail = detail});
}

}  // namespace tavren
