/*
 * Bodies of the start-up threads, arranged around one shared warmup record. run_startup_warmup
 * tries to bring the Core up, at most twice, and publishes the outcome; the follow-up, health,
 * update and tray threads wait for it and then act on it. Work that needs a running Core starts on
 * Ready alone, while the Desktop update checker and the tray's refresh loop start after a failure
 * too. Threads hold the application by reference, so it must outlive them, and share ownership of
 * the services.
 */
#include "startup/startup_threads.h"

#include <optional>
#include <string>
#include <utility>

#include "app/test_hooks.h"
#include "app/tray_controller.h"
#include "app/tray_status.h"
#include "core/core_bootstrap.h"
#include "core/core_executable.h"
#include "core/core_live_status.h"
#include "core/core_process.h"
#include "core/diagnostics.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view warmup_event = "core_warmup";
constexpr std::string_view warmup_phase = "core_warmup";
constexpr std::string_view health_event = "post_start_health";
constexpr std::string_view health_phase = "post_start_health";
constexpr std::string_view succeeded_outcome = "succeeded";
constexpr std::string_view failed_outcome = "failed";
constexpr std::string_view retrying_outcome = "retrying";
constexpr std::string_view retry_code = "bootstrap_retry_after_daemon_stop";
constexpr std::string_view not_started_code = "core_warmup_not_started";
// Written by run_warmup_attempt when time is short and also compared with the codes from
// core_error_support_code, so a change here alters which failures are retried.
constexpr std::string_view timeout_code = "core_timeout";
// Compared with a failure's code to decide whether the tray asks for an update.
constexpr std::string_view unsupported_version_code = "core_unsupported_version";

constexpr std::string_view retry_detail =
    "The first Core bootstrap failed; force-stopping any live daemon and retrying once before startup repair.";
constexpr std::string_view out_of_time_message = "Startup ran out of time before the protection core could start.";
constexpr std::string_view warmup_ready_detail =
    "One shared Core process returned the canonical authenticated dashboard for startup.";
constexpr std::string_view warmup_not_started_detail = "The shared native Core warmup did not start.";
constexpr std::string_view health_ready_detail = "The shared startup Core warmup remains healthy.";
constexpr std::string_view health_not_started_detail = "The shared native Core warmup was not started.";

#ifdef TAVREN_TEST_HOOKS
constexpr std::string_view opened_status = "opened";
constexpr std::string_view failed_status = "failed";
#endif

// No source leaves the event without a runtime kind, as when the Core executable could not be
// resolved.
std::optional<std::string_view> runtime_kind_of(std::optional<CoreRuntimeSource> source) {
  if (!source) return std::nullopt;
  return core_runtime_source_text(*source);
}

// An event about a Core bootstrap: its phase, runtime kind, command and time-out; the caller adds
// the rest.
DiagnosticEvent bootstrap_event(std::string_view event, std::string_view outcome, std::string_view phase,
                                std::optional<CoreRuntimeSource> source, std::uint64_t timeout_ms) {
  return {.event = event,
          .outcome = outcome,
          .phase = phase,
          .runtime_kind = runtime_kind_of(source),
          .command = core_bootstrap_command_text,
          .timeout_ms = timeout_ms};
}

using ClockReading = std::function<Clock::time_point()>;

std::uint64_t elapsed_since(Clock::time_point start, const ClockReading& clock = Clock::now) {
  return saturating_milliseconds(clock() - start);
}

// The time-out recorded is the fixed warmup_timeout_ms, not the budget this attempt had; the
// elapsed time runs from the start of the whole warmup.
WarmupFailed failed_attempt(std::string message, std::string_view code, Clock::time_point start,
                            const ClockReading& clock, std::optional<CoreRuntimeSource> source) {
  return WarmupFailed{std::move(message), std::string(code), warmup_timeout_ms, elapsed_since(start, clock), source};
}

// The bootstrap's budget: what is left of the deadline, at most 75 s; zero once it has passed.
std::chrono::nanoseconds bootstrap_budget(Clock::time_point deadline, const ClockReading& clock) {
  // One reading serves both the test and the subtraction, so the remainder cannot turn negative
  // between them. With 90 s left the result is 75 s, with 20 s left it is 20 s.
  const auto now = clock();
  if (deadline <= now) return std::chrono::nanoseconds::zero();
  const std::chrono::nanoseconds remaining = deadline - now;
  return std::min<std::chrono::nanoseconds>(remaining, core_deadline::bootstrap);
}

// How one reporter words the three outcomes.
struct OutcomeReport {
  std::string_view event;
  std::string_view phase;
  std::string_view ready_detail;
  std::string_view not_started_detail;
};

// Records the outcome: Ready as "succeeded", Failed as "failed" with its code and message,
// NotStarted as "failed" with "core_warmup_not_started" (and the reporter's own waiting time).
void record_outcome(ApplicationHandle& app, const WarmupOutcome& outcome, const OutcomeReport& report,
                    std::optional<std::uint64_t> not_started_duration_ms) {
  if (const auto* ready = std::get_if<WarmupReady>(&outcome)) {
    DiagnosticEvent event = bootstrap_event(report.event, succeeded_outcome, report.phase, ready->source,
                                            warmup_timeout_ms);
    event.duration_ms = ready->elapsed_ms;
    event.core_version = ready->bootstrap.core_version;
    event.detail = report.ready_detail;
    record_diagnostic_event(app, event);
  } else if (const auto* failed = std::get_if<WarmupFailed>(&outcome)) {
    DiagnosticEvent event = bootstrap_event(report.event, failed_outcome, report.phase, failed->source,
                                            failed->timeout_ms);
    event.code = failed->code;
    event.duration_ms = failed->elapsed_ms;
    event.detail = failed->message;
    record_diagnostic_event(app, event);
  } else {
    // No attempt was made, so this event carries no runtime kind, command or time-out.
    record_diagnostic_event(app, {.event = report.event,
                                  .outcome = failed_outcome,
                                  .code = not_started_code,
                                  .duration_ms = not_started_duration_ms,
                                  .phase = report.phase,
                                  .detail = report.not_started_detail});
  }
}

// A failure without a source means the executable was not resolved, so there is no daemon to stop
// for it. A time-out is not retried either, since a second attempt would share the same deadline.
bool worth_retrying(const FinishedWarmupOutcome& outcome) {
  const auto* failed = std::get_if<WarmupFailed>(&outcome);
  return failed != nullptr && failed->source.has_value() && failed->code != timeout_code;
}

// The status side of the tray over its controller.
class ControllerTrayStatus final : public TrayStatusTarget {
 public:
  ControllerTrayStatus(ApplicationHandle& app, std::shared_ptr<TrayController> tray)
      : app_(app), tray_(std::move(tray)) {}
  bool claim_refresh_loop_start() override { return tray_->claim_refresh_loop_start(); }
  bool is_tray_update_running() const override { return tray_->is_tray_update_running(); }
  // Does not wait: when another pass holds the lock, the returned object owns nothing, and the
  // caller must check owns_lock.
  std::unique_lock<std::mutex> try_lock_refresh() override {
    return std::unique_lock<std::mutex>(tray_->refresh_lock(), std::try_to_lock);
  }
  void refresh_tray_from_snapshot(const CoreBootstrap& bootstrap) override {
    // The qualified name reaches the free function, which the member of the same name would
    // otherwise hide.
    tavren::refresh_tray_from_snapshot(app_, bootstrap);
  }
  void show_tray_core_unknown(bool update_required) override { tavren::show_tray_core_unknown(app_, update_required); }

 private:
  ApplicationHandle& app_;
  std::shared_ptr<TrayController> tray_;
};

}  // namespace

// The target keeps the controller alive but holds only a reference to the application.
std::shared_ptr<TrayStatusTarget> make_tray_status_target(ApplicationHandle& app, std::shared_ptr<TrayController> tray) {
  return std::make_shared<ControllerTrayStatus>(app, std::move(tray));
}

// Resolves the executable, checks the time left, then runs the bootstrap. Each failure becomes a
// WarmupFailed value, and its source is filled in once the executable is known; worth_retrying
// depends on that.
FinishedWarmupOutcome run_warmup_attempt(Clock::time_point start, Clock::time_point deadline,
                                         const ClockReading& clock) {
  auto selection = resolve_core_executable();
  if (!selection) {
    return failed_attempt(core_error_message(selection.error()), core_error_support_code(selection.error()), start,
                          clock, std::nullopt);
  }
  const auto budget = bootstrap_budget(deadline, clock);
  // The cast drops fractions, so 4.9 s counts as 4 s against the minimum. Resolving the executable
  // has already used some of the time, which is why the budget is taken after it.
  if (std::chrono::duration_cast<std::chrono::seconds>(budget) < core_deadline::warmup_bootstrap_minimum) {
    return failed_attempt(std::string(out_of_time_message), timeout_code, start, clock, selection->source);
  }
  auto bootstrap = run_core_bootstrap(selection->path, budget);
  if (!bootstrap) {
    return failed_attempt(core_error_message(bootstrap.error()), core_error_support_code(bootstrap.error()), start,
                          clock, selection->source);
  }
  return WarmupReady{std::move(*bootstrap), elapsed_since(start, clock), selection->source};
}

void run_startup_warmup(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup, const StartupServices& services) {
  const auto start = services.clock();
  // Fixed once for the whole warmup: the daemon's retirement and both attempts draw on the same
  // time.
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(services.warmup_deadline);

  // Comes before the first attempt, so the bootstrap does not meet the stale daemon. When this
  // reports true, the update controller, if there is one, is told that a rebind is pending.
  if (services.core_updates->retire_stale_daemon(app)) {
    if (auto updates = get_core_update_controller_state(app)) updates->mark_rebind_pending();
  }

  FinishedWarmupOutcome outcome = run_warmup_attempt(start, deadline, services.clock);
  if (worth_retrying(outcome)) {
    // The first failure stands when the Core no longer resolves.
    if (auto selection = resolve_core_executable()) {
      // Refers into outcome, so it must not be used after the second attempt replaces that value.
      const auto& first = std::get<WarmupFailed>(outcome);
      DiagnosticEvent retrying =
          bootstrap_event(warmup_event, retrying_outcome, warmup_phase, first.source, warmup_timeout_ms);
      retrying.code = retry_code;
      retrying.duration_ms = elapsed_since(start, services.clock);
      retrying.detail = retry_detail;
      record_diagnostic_event(app, retrying);
      services.core_updates->stop_core_daemon(selection->path);
      // The same start and deadline are passed on: if the first attempt failed after 30 s, the
      // second has 30 s less and its elapsed time includes them. Its result replaces the first
      // failure, whether it succeeds or not.
      outcome = run_warmup_attempt(start, deadline, services.clock);
    }
  }
  // Published for success and failure alike, and only after the retry, so waiting threads never
  // act on a first failure that is still being retried.
  warmup->publish_warmup_outcome(std::move(outcome));
}

void report_warmup_outcome(ApplicationHandle& app, const WarmupOutcome& outcome,
                           [[maybe_unused]] const StartupServices& services, WarmupOutcomeRecorded* recorded) {
  record_outcome(app, outcome, {warmup_event, warmup_phase, warmup_ready_detail, warmup_not_started_detail},
                 std::nullopt);
  // Comes after the warmup event is recorded; observe_post_start_health waits for this count so
  // that its own event follows.
  if (recorded != nullptr) recorded->count_down();
#ifdef TAVREN_TEST_HOOKS
  const auto* ready = std::get_if<WarmupReady>(&outcome);
  if (ready != nullptr && test_hook_enabled(browser_status_hook)) {
    const auto& session_url = ready->bootstrap.dashboard.session_url;
    // A bootstrap without a session address counts as a failed opening, and the browser is not
    // called.
    const bool opened = session_url && services.dashboard_browser->open_dashboard(app, *session_url).has_value();
    write_test_hook_line(browser_status_hook, opened ? opened_status : failed_status);
  }
#endif
}

void spawn_claim_handoff(ApplicationHandle& app, const std::shared_ptr<const StartupServices>& services) {
  start_required_thread(services->start_thread, {},
                        [&app, services] { services->install_claim->run_claim_handoff(app); });
}

void run_startup_followup(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup,
                          std::shared_ptr<CoreUpdateController> updates,
                          std::shared_ptr<const StartupServices> services,
                          std::shared_ptr<WarmupOutcomeRecorded> recorded) {
  const WarmupOutcome outcome = warmup->wait_for_warmup_outcome();
  report_warmup_outcome(app, outcome, *services, recorded.get());
  // The outcome has been reported by now, but without a Core the rebind, the first-launch report
  // and the claim hand-off are all left out.
  if (!std::holds_alternative<WarmupReady>(outcome)) return;

  // Runs on this thread, so the rebind is over before the two threads below start.
  if (updates) services->core_updates->rebind_protected_apps(app, *updates);
#ifdef TAVREN_TEST_HOOKS
  if (test_hook_enabled(update_status_hook) && updates) {
    const CoreUpdateStatus status = services->core_updates->run_explicit_core_update(app, *updates);
    write_test_hook_line(update_status_hook, status.status);
  }
#endif
  // The report and the hand-off get a thread each, so neither waits for the other.
  start_required_thread(services->start_thread, {}, [&app, services] { services->first_launch->report_first_launch(app); });
  spawn_claim_handoff(app, services);
}

void observe_post_start_health(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup,
                               std::shared_ptr<WarmupOutcomeRecorded> recorded) {
  // Taken before both waits, so the duration given for a warmup that did not start covers the time
  // spent here. The other outcomes carry their own elapsed time.
  const auto start = Clock::now();
  const WarmupOutcome outcome = warmup->wait_for_warmup_outcome();
  // Keeps the order of the two events. Without a latch the health event may come first.
  if (recorded) recorded->wait();
  record_outcome(app, outcome, {health_event, health_phase, health_ready_detail, health_not_started_detail},
                 elapsed_since(start));
}

void start_update_schedulers(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup,
                             std::shared_ptr<CoreUpdateController> updates,
                             std::shared_ptr<const StartupServices> services) {
  // The delay and the warmup overlap: with the default 120 s, a warmup done after 40 s lets the
  // loops start at 120 s, and one done after 150 s at 150 s.
  services->sleep_for(services->update_start_delay);
  const WarmupOutcome outcome = warmup->wait_for_warmup_outcome();
  // The Core scheduler needs a warmed-up Core. The Desktop checker below starts whatever the
  // outcome.
  if (std::holds_alternative<WarmupReady>(outcome)) {
    start_required_thread(services->start_thread, {},
                          [&app, updates, services] { services->core_updates->run_core_update_scheduler(app, updates); });
  }
  start_required_thread(services->start_thread, {}, [&app, services] { services->desktop_update_checker->run_desktop_update_checker(app); });
}

void run_tray_status_watcher(ApplicationHandle& app, std::shared_ptr<TrayStatusTarget> tray,
                             std::shared_ptr<const StartupServices> services) {
  auto warmup = get_core_warmup_state(app);
  if (!warmup) return;
  // Polls the record while it still reads NotStarted, so the wait below is for a warmup that has
  // begun.
  while (std::holds_alternative<WarmupNotStarted>(warmup->wait_for_warmup_outcome_until(0).outcome)) {
    services->sleep_for(services->tray_watch_poll);
  }
  const WarmupOutcome outcome = warmup->wait_for_warmup_outcome();
  if (const auto* ready = std::get_if<WarmupReady>(&outcome)) {
    tray->refresh_tray_from_snapshot(ready->bootstrap);
  } else if (const auto* failed = std::get_if<WarmupFailed>(&outcome)) {
    // An unsupported version is shown as needing an update; other failures leave the state merely
    // unknown.
    tray->show_tray_core_unknown(failed->code == unsupported_version_code);
  }
  // Claimed after a failed warmup as well, since a later pass may find the Core ready. A watcher
  // whose claim is refused starts no loop, so two watchers do not both refresh the same tray.
  if (tray->claim_refresh_loop_start()) {
    start_required_thread(services->start_thread, {},
                          [&app, tray, services] { run_status_refresh_loop(app, tray, services); });
  }
}

void run_status_refresh_loop(ApplicationHandle& app, std::shared_ptr<TrayStatusTarget> tray,
                             std::shared_ptr<const StartupServices> services) {
  while (true) {
    // Sleeps first because the watcher has just brought the tray up to date. The loop has no exit
    // of its own.
    services->sleep_for(services->status_refresh_interval);
    refresh_core_status(app, *tray);
  }
}

// One status pass, used by the refresh loop and by the tray's update services. It gives way to a
// busy update session or a running tray update, and a pass that cannot run is dropped, not queued.
void refresh_core_status(ApplicationHandle& app, TrayStatusTarget& tray) {
  if (auto sessions = get_update_session_controller_state(app); sessions && sessions->is_busy()) return;
  if (tray.is_tray_update_running()) return;
  // Held until the function returns, so the reading and the drawing of one pass are not mixed with
  // another's.
  auto refresh_lock = tray.try_lock_refresh();
  if (!refresh_lock.owns_lock()) return;
  auto warmup = get_core_warmup_state(app);
  auto reader = get_core_status_reader_state(app);
  if (!warmup || !reader) return;
  // Not Ready (Running included): nothing to read the live status over.
  auto ready = warmup->read_warmup_ready_bootstrap();
  if (!ready) return;
  // Lays the live status over the bootstrap of the last Ready warmup, which supplies the base for
  // the snapshot.
  CoreBootstrap merged = read_core_status(*reader, ready->bootstrap);
  // The warmup may be renewed while the status is being read. If the bootstrap was of generation 3
  // and the record is now at 4, the result is dropped so it cannot overwrite newer data in the
  // tray.
  if (warmup->generation() == ready->generation) tray.refresh_tray_from_snapshot(merged);
}

}  // namespace tavren
