/*
 * Answers a page's repair call from either a ready warmup or one bundled repair. The task records
 * the start and hands the waiting and repairing to blocking work; its completion then takes one of
 * three ways: no result, a repair error, or success. The first two record one failed event and
 * reply with a failure. Success offers the bootstrap to the warmup, builds a snapshot, records
 * three events, caches the snapshot and replies with it. The warmup generation seen by the work
 * travels with the outcome, so that publishing can be tied to it.
 */
#include "commands/runtime_repair_commands.h"

#include <optional>
#include <utility>

#include "app/startup_warmup.h"
#include "app/test_hooks.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "commands/snapshot_cache.h"
#include "core/application_handle.h"
#include "core/core_bootstrap.h"
#include "core/core_executable.h"
#include "core/diagnostics.h"
#include "core/preferences.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view repair_event = "startup_repair";
constexpr std::string_view snapshot_event = "startup_snapshot";
constexpr std::string_view health_event = "post_start_health";
constexpr std::string_view task_failed_code = "repair_task_failed";
constexpr std::string_view started_detail =
    "Desktop is reusing the shared Core warmup when possible, then falling back to one verified bundled repair "
    "without a network update or interactive prompt.";
constexpr std::string_view task_failed_detail = "The native repair task stopped before returning a result.";
constexpr std::string_view health_detail = "The verified bundled Core repair restored a healthy dashboard session.";
constexpr std::string_view promoted_aside_detail =
    "A stale managed Core pointer was replaced by promoting the verified bundled Core into the managed install.";
constexpr std::string_view quarantined_detail =
    "A stale managed Core pointer was quarantined and the bundled Core provided the canonical dashboard session.";
constexpr std::string_view reused_detail =
    "The shared or bundled Core provided the canonical dashboard session without starting a competing process.";

// Also a key: success_message compares a result's selection with this text to choose its wording.
constexpr std::string_view shared_warmup_selection = "shared Core warmup";
constexpr std::string_view promoted_selection = "verified bundled Core promoted to managed runtime";
constexpr std::string_view bundled_selection = "verified bundled Core recovery";
constexpr std::string_view repaired_status = "repaired";

// The version is put between head and tail, so the spaces at their inner ends are part of the
// text.
constexpr std::string_view replaced_message_head = "Replaced stale managed runtime state with verified Orvel Tavren Core ";
constexpr std::string_view replaced_message_tail =
    " included with Desktop. No approval password, network update, or MFA was required.";
constexpr std::string_view shared_message_head = "The shared verified Orvel Tavren Core ";
constexpr std::string_view shared_message_tail = " startup completed and provided its authenticated dashboard.";
constexpr std::string_view bundled_message_head = "Verified Orvel Tavren Core ";
constexpr std::string_view bundled_message_tail = replaced_message_tail;

constexpr std::uint64_t repair_timeout_ms = std::chrono::milliseconds(core_deadline::bootstrap).count();

// A pointer set aside wins over the selection. With nothing set aside and no shared warmup, a
// version "1.2.3" gives the bundled head, "1.2.3", then " included with Desktop." and the rest of
// the tail, whether or not the Core was promoted.
std::string success_message(const RuntimeRepaired& repaired) {
  const std::string& version = repaired.bootstrap.core_version;
  if (repaired.pointer_set_aside) {
    return std::string(replaced_message_head) + version + std::string(replaced_message_tail);
  }
  if (repaired.selection == shared_warmup_selection) {
    return std::string(shared_message_head) + version + std::string(shared_message_tail);
  }
  return std::string(bundled_message_head) + version + std::string(bundled_message_tail);
}

std::string_view success_detail(const RuntimeRepaired& repaired) {
  if (repaired.pointer_set_aside && repaired.promoted) return promoted_aside_detail;
  if (repaired.pointer_set_aside) return quarantined_detail;
  return reused_detail;
}

DiagnosticEvent repair_row(std::string_view event, std::string_view outcome) {
  return {.event = event,
          .outcome = outcome,
          .phase = event,
          .command = core_bootstrap_command_text,
          .timeout_ms = repair_timeout_ms};
}

// One success gives three rows with the same duration, version and selection. The repair row's
// detail depends on the flags, the health row's is fixed, and the snapshot row is given none.
void record_repaired(const ApplicationHandle& app, const RuntimeRepaired& repaired, std::uint64_t duration_ms) {
  const auto source = core_runtime_source_text(repaired.source);
  for (const auto event : {repair_event, snapshot_event, health_event}) {
    DiagnosticEvent row = repair_row(event, "succeeded");
    row.duration_ms = duration_ms;
    row.core_version = repaired.bootstrap.core_version;
    row.runtime_kind = source;
    row.runtime_selection = repaired.selection;
    if (event == repair_event) row.detail = success_detail(repaired);
    if (event == health_event) row.detail = health_detail;
    record_diagnostic_event(app, row);
  }
}

// Names the bundled runtime for every kind, since in the default work an error can only come from
// the bundled repair, not from reusing a warmup.
void record_failed(const ApplicationHandle& app, RuntimeRepairErrorKind kind, std::uint64_t duration_ms) {
  DiagnosticEvent row = repair_row(repair_event, "failed");
  row.code = runtime_repair_error_code(kind);
  row.duration_ms = duration_ms;
  row.runtime_kind = core_runtime_source_text(CoreRuntimeSource::bundled);
  row.runtime_selection = bundled_selection;
  row.detail = runtime_repair_error_message(kind);
  record_diagnostic_event(app, row);
}

RuntimeRepairOutcome repair(ApplicationHandle& app, std::uint64_t generation, const RuntimeRepairWorkSettings& settings) {
  const RecoverySettings recovery = with_recovery_defaults(settings.recovery);
  // The lease is a local, so it stays in scope through the repair until this function returns.
  auto lease = take_repair_lease(app, recovery);
  if (!lease) return {lease.error(), generation};
  auto repaired = repair_to_bundled(app, lease->bundled, recovery.repair);
  if (!repaired) return {repaired.error(), generation};
  // Only the bootstrap is moved out, so the flags read below are still good. The two empty members
  // are filled next: a promoted Core counts as managed, otherwise the source is the bundled one.
  RuntimeRepaired result{std::move(repaired->bootstrap), repaired->backup_made, repaired->promoted, {}, {}};
  result.selection = std::string(repaired->promoted ? promoted_selection : bundled_selection);
  result.source = repaired->promoted ? CoreRuntimeSource::managed : CoreRuntimeSource::bundled;
  return {std::move(result), generation};
}

// Publishes first and replies last, so the warmup has been offered the repaired session and the
// cache has been given the snapshot before the page gets its answer.
void answer_repaired(ApplicationHandle& app, Responder& responder, SnapshotCache& cache, CoreUpdateController& updates,
                     CoreWarmup& warmup, RuntimeRepaired repaired, std::uint64_t generation, Clock::time_point start) {
  const CoreUpdateStatus status = read_core_update_status(updates);
  const std::uint64_t elapsed = saturating_milliseconds(Clock::now() - start);
  // Only over the outcome the repair started from: a newer one published meanwhile stays.
  (void)warmup.replace_warmup_bootstrap(generation, repaired.bootstrap, repaired.source, elapsed);

  const std::string message = success_message(repaired);
  DesktopSnapshot snapshot = snapshot_from_bootstrap(repaired.bootstrap, load_preferences_or_default(app));
  // The snapshot's update block is overwritten to tell of this repair, while the latest version
  // and the times come from the controller's status, so earlier check results are carried over.
  snapshot.core_update.status = std::string(repaired_status);
  snapshot.core_update.message = message;
  snapshot.core_update.current_version = repaired.bootstrap.core_version;
  snapshot.core_update.latest_version = status.latest_version;
  snapshot.core_update.last_checked_at = status.last_checked_at;
  snapshot.core_update.last_updated_at = status.last_updated_at;
#ifdef TAVREN_TEST_HOOKS
  if (test_hook_enabled(snapshot_status_hook)) write_test_hook_line(snapshot_status_hook, snapshot.status);
#endif
  record_repaired(app, repaired, saturating_milliseconds(Clock::now() - start));
  // Stored while the snapshot is still whole; the reply below moves it away.
  cache.store(snapshot);
  respond_command_result(responder, CommandResult{true, message, std::move(snapshot)});
}

}  // namespace

RuntimeRepairOutcome reuse_or_repair_core_runtime(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                                                  const RuntimeRepairWorkSettings& settings) {
  const auto observation = warmup->wait_for_warmup_outcome_until(static_cast<std::uint64_t>(settings.warmup_wait.count()));
  if (const auto* ready = std::get_if<WarmupReady>(&observation.outcome)) {
    // The flags stay false because reusing a warmup sets no pointer aside and promotes nothing;
    // the source is the one the warmup reported.
    return {RuntimeRepaired{ready->bootstrap, false, false, std::string(shared_warmup_selection), ready->source},
            observation.generation};
  }
  // Failed, never started, or still running past the bound: the one repair.
  return repair(app, observation.generation, settings);
}

void desktop_repair_core_runtime_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                      RuntimeRepairControllers controllers, RuntimeRepairWork work) {
  // Taken before the work is handed over, so recorded durations include the wait for the warmup.
  const auto start = Clock::now();
  record_diagnostic_event(app, {.event = repair_event,
                                .outcome = "started",
                                .phase = repair_event,
                                .command = core_bootstrap_command_text,
                                .timeout_ms = repair_timeout_ms,
                                .detail = started_detail});
  if (!work) {
    // A wrapper is needed because a std::function cannot use the default settings argument of the
    // function it holds.
    work = [](ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup) {
      return reuse_or_repair_core_runtime(app, warmup);
    };
  }
  // A separate copy, since the completion below moves controllers away and the order in which the
  // call's arguments are built is not fixed.
  auto warmup = controllers.warmup;
  run_blocking(
      runtime, [&app, work = std::move(work), warmup = std::move(warmup)] { return work(app, warmup); },
      [&app, responder = std::move(responder), controllers = std::move(controllers),
       start](std::optional<RuntimeRepairOutcome> outcome) mutable {
        // Empty when the work ended without a result; there is no error kind then, so the row has
        // its own code and no runtime fields.
        if (!outcome) {
          DiagnosticEvent row = repair_row(repair_event, "failed");
          row.code = task_failed_code;
          row.duration_ms = saturating_milliseconds(Clock::now() - start);
          row.detail = task_failed_detail;
          record_diagnostic_event(app, row);
          respond_command_result(responder, make_failed_command_result(repair_task_failed_text));
          return;
        }
        if (const auto* kind = std::get_if<RuntimeRepairErrorKind>(&outcome->result)) {
          record_failed(app, *kind, saturating_milliseconds(Clock::now() - start));
          respond_command_result(responder, make_failed_command_result(runtime_repair_error_message(*kind)));
          return;
        }
        // The variant has two alternatives and the error kind was handled above, so this takes the
        // repaired one. Only the variant is moved from; the generation beside it stays readable.
        answer_repaired(app, responder, *controllers.cache, *controllers.updates, *controllers.warmup,
                        std::get<RuntimeRepaired>(std::move(outcome->result)), outcome->generation, start);
      });
}

namespace {

void run_repair_core_runtime(CommandCall& call) {
  ArgumentReader read(call);
  auto cache = read.controller(cache_key);
  auto updates = read.controller(updates_key);
  auto warmup = read.controller(warmup_key);
  // Checked after all three reads: the controllers are passed on, and the responder moved, only
  // when the reader reports no failure.
  if (!read.ok()) return;
  desktop_repair_core_runtime_task(call.app, std::move(call.responder), call.runtime,
                                   {std::move(cache), std::move(updates), std::move(warmup)});
}

constexpr CommandDefinition commands[] = {
    {"desktop_repair_core_runtime", CommandMode::async, ReplyKind::command_result, &run_repair_core_runtime},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole program.
std::span<const CommandDefinition> runtime_repair_commands() { return commands; }

}  // namespace tavren
