/*
 * Obtains a Core session and hands its dashboard address to the system browser.
 * desktop_open_dashboard_task queues resolve_dashboard_session, which waits for a running warmup
 * or renews the session, with recovery as the fallback of both. The completion either reports the
 * failure or lets answer_session cache a snapshot, open the address, log and reply. The warmup's
 * generation number ties the steps together: a session carries the one it was obtained under, and
 * the two are compared again before the session is used, so a session overtaken by a newer warmup
 * state is turned away.
 */
#include "commands/dashboard_browser_commands.h"

#include <optional>
#include <utility>
#include <variant>

#include "app/dashboard_handoff.h"
#include "app/startup_warmup.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "commands/snapshot_cache.h"
#include "core/application_handle.h"
#include "core/core_error.h"
#include "core/core_executable.h"
#include "core/diagnostics.h"
#include "core/preferences.h"
#include "platform/opener.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view browser_event = "browser_dashboard";
constexpr std::string_view session_phase = "browser_session";
constexpr std::string_view handoff_phase = "browser_handoff";
constexpr std::string_view session_selection = "current Core session or bounded recovery";
// Only logged: the real limits are the two 60-second defaults in DashboardSessionSettings, and
// changing this number moves neither.
constexpr std::uint64_t session_timeout_ms = 60'000;

constexpr std::string_view resolving_detail =
    "Desktop is obtaining a current scoped session from Core before opening the system browser.";
constexpr std::string_view task_failed_code = "browser_bootstrap_task_failed";
constexpr std::string_view task_failed_detail = "The dashboard recovery task stopped before returning a result.";
constexpr std::string_view session_missing_code = "browser_dashboard_session_missing";
constexpr std::string_view session_missing_detail =
    "Core completed bootstrap but did not return a scoped dashboard session for the system browser.";
constexpr std::string_view open_failed_code = "browser_open_failed";
constexpr std::string_view opened_detail =
    "The validated authenticated loopback dashboard was accepted by the operating system browser handoff.";
// The address itself carries the session token, so the log names only its place.
constexpr std::string_view logged_address_placeholder = "<validated-loopback-url>";

constexpr std::string_view core_timeout_code = "core_timeout";
constexpr std::string_view core_timeout_message =
    "Core is still starting. Try opening the dashboard again after startup finishes.";
constexpr std::string_view session_changed_code = "core_session_changed";

DashboardSessionFailure failure(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

DashboardSessionFailure session_changed() { return failure(session_changed_code, dashboard_session_changed_text); }

// The opener's program and arguments as the log names them, the address replaced by its placeholder.
std::string browser_handoff_command_text() {
  // The command is built for the placeholder, not for the real address, and the program's
  // directory is cut off. A program `/opt/bin/opener` whose one argument is the address is logged
  // as `opener` followed by the placeholder.
  const auto command = platform::default_browser_command(logged_address_placeholder);
  std::string text = std::filesystem::path(command.program).filename().string();
  for (const auto& argument : command.arguments) text += " " + argument;
  return text;
}

// A result that is neither a session nor a failure is treated as a shared state that moved on, and
// becomes the session-changed failure. The failure's generation is dropped, since
// DashboardSessionFailure has no place for it.
DashboardSessionResult from_recovery(RecoveryResult result) {
  if (auto* session = std::get_if<ScopedCoreSession>(&result)) return std::move(*session);
  if (auto* failed = std::get_if<RecoveryFailure>(&result))
    return std::unexpected(failure(failed->code, failed->message));
  return std::unexpected(session_changed());
}

// Step 4: one bounded repair to the verified bundled Core.
DashboardSessionResult recover(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                               std::uint64_t generation, const DashboardSessionSettings& settings) {
  return from_recovery(recover_runtime(app, warmup, generation, settings.recovery));
}

// Step 2: the running warmup's own outcome, waited for.
DashboardSessionResult await_running_warmup(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                                            const DashboardSessionSettings& settings) {
  // What follows works from this one observation, so the outcome and its generation belong
  // together; asking the warmup again could give a later generation. An outcome that is neither
  // ready nor failed is taken as a wait that ran out.
  auto observation = warmup->wait_for_warmup_outcome_until(settings.warmup_wait_seconds);
  if (auto* ready = std::get_if<WarmupReady>(&observation.outcome)) {
    return ScopedCoreSession{std::move(ready->bootstrap), std::string(active_warmup_selection), observation.generation,
                             ready->source};
  }
  if (std::holds_alternative<WarmupFailed>(observation.outcome)) {
    return recover(app, warmup, observation.generation, settings);
  }
  return std::unexpected(failure(core_timeout_code, core_timeout_message));
}

// Step 3: a session of its own, published to the warmup while nobody else published meanwhile.
DashboardSessionResult renew_session(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                                     const DashboardSessionSettings& settings) {
  // Gives the generation once the warmup has finished and nothing while it runs. Nothing here
  // means the warmup is running again since resolve_dashboard_session chose this branch.
  const auto generation = warmup->is_warmup_finished();
  if (!generation) return std::unexpected(session_changed());
  const auto start = Clock::now();
  // The bootstrap can take a long time, so the generation was read before it: publishing under
  // that number lets a change made meanwhile be noticed.
  auto renewed = resolve_and_bootstrap_core(settings.renewal_deadline);
  if (renewed) {
    ScopedCoreSession session{std::move(renewed->bootstrap), std::string(renewed_session_selection), *generation,
                              renewed->selection.source};
    return from_recovery(publish_recovery_snapshot(*warmup, *generation, start, std::move(session)));
  }
  // The failure is published before any repair. Getting a failure back lets the recovery go on;
  // anything else is taken to mean that other work has changed the state, and the request ends as
  // session-changed without a repair.
  const RecoveryFailure renewal_failure{std::string(core_error_support_code(renewed.error())),
                                        core_error_message(renewed.error()), *generation};
  auto current = publish_recovery_snapshot(*warmup, *generation, start, renewal_failure);
  if (!std::holds_alternative<RecoveryFailure>(current)) return std::unexpected(session_changed());
  return recover(app, warmup, *generation, settings);
}

DiagnosticEvent browser_row(std::string_view outcome, std::string_view phase) {
  return {.event = browser_event, .outcome = outcome, .phase = phase};
}

// The rows of the session phase carry its bootstrap command and its time-out.
DiagnosticEvent session_row(std::string_view outcome) {
  DiagnosticEvent row = browser_row(outcome, session_phase);
  row.command = core_bootstrap_command_text;
  row.timeout_ms = session_timeout_ms;
  return row;
}

// The rows of a session that was obtained: its Core version, source and selection.
void describe_session(DiagnosticEvent& row, const ScopedCoreSession& session) {
  row.core_version = session.bootstrap.core_version;
  row.runtime_kind = core_runtime_source_text(session.source);
  row.runtime_selection = session.selection;
}

std::uint64_t elapsed_since(Clock::time_point start) { return saturating_milliseconds(Clock::now() - start); }

// The generation check comes first, so an outdated session neither reaches the cache nor opens a
// browser. The snapshot is cached before the opening is tried, so it is kept even when the browser
// cannot be opened.
void answer_session(ApplicationHandle& app, Responder& responder, const DashboardBrowserControllers& controllers,
                    const ScopedCoreSession& session, Clock::time_point start) {
  // resolve_dashboard_session compared these already, but time passes between the blocking work
  // and this completion: a session of generation 4 is refused if the warmup has reached 5.
  if (session.generation != controllers.warmup->generation()) {
    respond_command_result(responder, make_failed_command_result(dashboard_session_changed_text));
    return;
  }
  const auto& session_url = session.bootstrap.dashboard.session_url;
  if (!session_url) {
    DiagnosticEvent row = session_row("failed");
    row.code = session_missing_code;
    row.duration_ms = elapsed_since(start);
    describe_session(row, session);
    row.detail = session_missing_detail;
    record_diagnostic_event(app, row);
    respond_command_result(responder, make_failed_command_result(dashboard_session_missing_text));
    return;
  }

  DesktopSnapshot snapshot = snapshot_from_bootstrap(session.bootstrap, load_preferences_or_default(app));
  // The update status is taken from its controller, not from the bootstrap, and has to be filled
  // in before the snapshot is stored.
  snapshot.core_update = read_core_update_status(*controllers.updates);
  controllers.cache->store(std::move(snapshot));

  const std::string command = browser_handoff_command_text();
  const auto opened = open_dashboard_in_browser(app, *session_url);
  DiagnosticEvent row = browser_row(opened ? "succeeded" : "failed", handoff_phase);
  if (!opened) row.code = open_failed_code;
  row.duration_ms = elapsed_since(start);
  describe_session(row, session);
  row.command = command;
  // Both arms are views, so the conditional has one type and copies no text.
  row.detail = opened ? std::string_view(opened_detail) : std::string_view(opened.error());
  record_diagnostic_event(app, row);
  respond_command_result(responder, opened ? make_command_result(true, dashboard_opened_text)
                                           : make_failed_command_result(opened.error()));
}

void run_open_dashboard(CommandCall& call) {
  ArgumentReader read(call);
  read.optional_text("url");  // accepted and never used: the address is always the session's own
  auto cache = read.controller(cache_key);
  auto updates = read.controller(updates_key);
  auto warmup = read.controller(warmup_key);
  if (!read.ok()) return;
  // The braces fill DashboardBrowserControllers in the order of its fields: cache, updates,
  // warmup. Their types differ, so a mix-up does not compile.
  desktop_open_dashboard_task(call.app, std::move(call.responder), call.runtime,
                              {std::move(cache), std::move(updates), std::move(warmup)});
}

constexpr CommandDefinition commands[] = {
    {"desktop_open_dashboard", CommandMode::async, ReplyKind::command_result, &run_open_dashboard},
};

}  // namespace

DashboardSessionResult resolve_dashboard_session(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                                                 const DashboardSessionSettings& settings) {
  const bool running = !warmup->is_warmup_finished().has_value();
  DashboardSessionResult result =
      running ? await_running_warmup(app, warmup, settings) : renew_session(app, warmup, settings);
  // Covers both branches, recovery included: a session obtained under generation 7 is given up
  // when the warmup now stands at 8.
  if (result && result->generation != warmup->generation()) return std::unexpected(session_changed());
  return result;
}

void desktop_open_dashboard_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                 DashboardBrowserControllers controllers, DashboardSessionWork work) {
  const auto start = Clock::now();
  DiagnosticEvent resolving = session_row("resolving");
  resolving.runtime_selection = session_selection;
  resolving.detail = resolving_detail;
  // Recorded before the work is queued, so the log shows the attempt while the session is still
  // being obtained.
  record_diagnostic_event(app, resolving);
  if (!work) {
    work = [](ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup) {
      return resolve_dashboard_session(app, warmup);
    };
  }
  // A copy, since the completion needs the controllers too. It is made before the call because the
  // two lambdas may be built in either order, and one of them moves `controllers`.
  auto warmup = controllers.warmup;
  run_blocking(
      runtime, [&app, work = std::move(work), warmup = std::move(warmup)] { return work(app, warmup); },
      [&app, responder = std::move(responder), controllers = std::move(controllers),
       start](std::optional<DashboardSessionResult> result) mutable {
        if (!result) {
          DiagnosticEvent row = session_row("failed");
          row.code = task_failed_code;
          row.duration_ms = elapsed_since(start);
          row.detail = task_failed_detail;
          record_diagnostic_event(app, row);
          respond_command_result(responder, make_failed_command_result(dashboard_task_failed_text));
          return;
        }
        // The exact code and sentence go to the log; the page gets one general text that points to
        // it.
        if (!*result) {
          DiagnosticEvent row = session_row("failed");
          row.code = result->error().code;
          row.duration_ms = elapsed_since(start);
          row.runtime_selection = session_selection;
          row.detail = result->error().message;
          record_diagnostic_event(app, row);
          respond_command_result(responder, make_failed_command_result(dashboard_session_failed_text));
          return;
        }
        answer_session(app, responder, controllers, **result, start);
      });
}

std::span<const CommandDefinition> dashboard_browser_commands() { return commands; }

}  // namespace tavren
