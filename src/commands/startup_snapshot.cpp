/*
 * Answers the front end's snapshot request, preferring the result of the shared Core warmup to a
 * new Core run. The task reads preferences and update status first, then a blocking worker waits
 * for the warmup and maps its outcome to a snapshot, or bootstraps the Core itself. The completion
 * callback records a diagnostic event, caches the snapshot and replies, in that order. The fields
 * of the load result also drive the event, so each mapping function must fill those that apply to
 * its case.
 */
#include "commands/startup_snapshot.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/startup_warmup.h"
#include "app/test_hooks.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "commands/snapshot_cache.h"
#include "core/application_handle.h"
#include "core/core_live_status.h"
#include "core/diagnostics.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view snapshot_event = "startup_snapshot";
constexpr std::string_view snapshot_phase = "startup_snapshot";
constexpr std::string_view task_failed_code = "snapshot_task_failed";
constexpr std::string_view task_failed_detail = "The native runtime check stopped before returning a result.";
constexpr std::string_view fast_warmup_selection = "shared Core warmup completed in under one second";
constexpr std::string_view reused_warmup_selection = "shared Core warmup result reused by the frontend snapshot";
constexpr std::uint64_t fast_warmup_limit_ms = 1000;
constexpr std::string_view incompatible_status = "incompatible";
constexpr std::string_view unavailable_status = "runtime_unavailable";

// The 5 s wait expressed in milliseconds, 5000, for the event's timeout and remaining budget.
constexpr std::uint64_t wait_budget_ms = std::chrono::milliseconds(startup_snapshot_wait).count();

// Warmup failures after which the command runs a bootstrap of its own.
constexpr std::array<std::string_view, 3> retryable_codes = {"core_timeout", "core_invalid_json", "core_command_failed"};
// These codes give the snapshot its own status, because the Core was found unsupported rather than
// unavailable.
constexpr std::array<std::string_view, 2> incompatible_codes = {"core_unsupported_contract", "core_unsupported_version"};

bool is_one_of(std::string_view code, std::span<const std::string_view> codes) {
  for (const auto candidate : codes) {
    if (candidate == code) return true;
  }
  return false;
}

SnapshotLoadResult from_ready(const WarmupReady& ready, const StartupSnapshotInput& input) {
  SnapshotLoadResult result;
  // The warmup's bootstrap may be older than the latest status, so it goes through the status
  // reader before the snapshot is built.
  CoreBootstrap merged = read_core_status(*input.status_reader, ready.bootstrap);
  result.snapshot = snapshot_from_bootstrap(std::move(merged), input.preferences);
  result.elapsed_ms = ready.elapsed_ms;
  result.deadline_ms = snapshot_load_deadline_ms;
  result.runtime_source = ready.source;
  return result;
}

// No elapsed time, source or support code is set, since the warmup has no outcome yet. The event
// then carries no runtime selection and its outcome is "pending".
SnapshotLoadResult from_running(const StartupSnapshotInput& input) {
  SnapshotLoadResult result;
  result.snapshot = unavailable_snapshot_from_text(still_starting_message, input.preferences);
  // Replaces the status given by the unavailable snapshot; otherwise a Core that is still starting
  // would be reported as unavailable.
  result.snapshot.status = std::string(checking_status);
  result.deadline_ms = wait_budget_ms;
  return result;
}

SnapshotLoadResult from_failure(const WarmupFailed& failed, const StartupSnapshotInput& input) {
  SnapshotLoadResult result;
  result.snapshot = unavailable_snapshot(failed.message, input.preferences);
  result.elapsed_ms = failed.elapsed_ms;
  result.support_code = failed.code;
  result.runtime_source = failed.source;
  // An unsupported Core gets its own status and no version, and is reported with the general load
  // deadline. Other failures keep the unavailable snapshot as built and report the timeout that
  // the warmup itself ran under.
  if (is_one_of(failed.code, incompatible_codes)) {
    result.snapshot.status = std::string(incompatible_status);
    result.snapshot.core_version.reset();
    result.deadline_ms = snapshot_load_deadline_ms;
  } else {
    result.deadline_ms = failed.timeout_ms;
  }
  return result;
}

struct StartupSnapshotEvent {
  std::string_view outcome;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::string_view> runtime_kind;
  std::optional<std::string_view> runtime_selection;
};

StartupSnapshotEvent describe(const SnapshotLoadResult& result) {
  StartupSnapshotEvent event;
  event.outcome = startup_snapshot_outcome(result);
  event.code = result.support_code;
  if (result.support_code) event.detail = result.snapshot.message;
  if (result.runtime_source) event.runtime_kind = core_runtime_source_text(*result.runtime_source);
  if (result.elapsed_ms) {
    // A warmup that failed fast has not "completed": only a usable result is called that.
    const bool fast_success = !result.support_code && *result.elapsed_ms < fast_warmup_limit_ms;
    // A success after 999 ms counts as fast and one after 1000 ms as reused. A failure is
    // described as reused however quick it was.
    event.runtime_selection = fast_success ? fast_warmup_selection : reused_warmup_selection;
  }
  return event;
}

void record_snapshot_event(const ApplicationHandle& app, const SnapshotLoadResult& result, Clock::time_point start) {
  // Measured from the start of the task, so it covers the preference read and the wait for a
  // worker, unlike the result's own elapsed time, which belongs to the warmup.
  const auto elapsed = saturating_milliseconds(Clock::now() - start);
  const auto event = describe(result);
  record_diagnostic_event(app, {.event = snapshot_event,
                                .outcome = event.outcome,
                                .code = event.code,
                                .duration_ms = elapsed,
                                .core_version = result.snapshot.core_version,
                                .phase = snapshot_phase,
                                .runtime_kind = event.runtime_kind,
                                .runtime_selection = event.runtime_selection,
                                .command = core_bootstrap_command_text,
                                .timeout_ms = result.deadline_ms,
                                .remaining_budget_ms = elapsed < wait_budget_ms ? wait_budget_ms - elapsed : 0,
                                .detail = event.detail});
}

// Used when there is no load result to describe, so the code and detail are fixed texts and no
// version or runtime is given.
void record_task_failure(const ApplicationHandle& app, Clock::time_point start) {
  record_diagnostic_event(app, {.event = snapshot_event,
                                .outcome = "failed",
                                .code = task_failed_code,
                                .duration_ms = saturating_milliseconds(Clock::now() - start),
                                .phase = snapshot_phase,
                                .timeout_ms = wait_budget_ms,
                                .detail = task_failed_detail});
}

}  // namespace

SnapshotLoadResult load_startup_snapshot(StartupSnapshotInput input) {
  // This wait is counted in seconds, so 5 is passed here, not the 5000 of the millisecond budget.
  const auto observation = input.warmup->wait_for_warmup_outcome_until(
      static_cast<std::uint64_t>(startup_snapshot_wait.count()));
  SnapshotLoadResult result;
  if (const auto* ready = std::get_if<WarmupReady>(&observation.outcome)) {
    result = from_ready(*ready, input);
  } else if (is_running(observation.outcome)) {
    result = from_running(input);
  } else if (const auto* failed = std::get_if<WarmupFailed>(&observation.outcome);
             failed != nullptr && !is_one_of(failed->code, retryable_codes)) {
    result = from_failure(*failed, input);
  } else {
    // Not started, or failed in a way that a new bootstrap may mend.
    return load_snapshot_from_core(input.preferences, input.core_update);
  }
  result.snapshot.core_update = std::move(input.core_update);
  return result;
}

std::string_view startup_snapshot_outcome(const SnapshotLoadResult& result) {
  // Must come before the support code test: an incompatible result carries a support code too and
  // would otherwise be called "unavailable".
  if (result.snapshot.status == incompatible_status) return "incompatible";
  if (result.support_code || result.snapshot.status == unavailable_status) return "unavailable";
  if (result.snapshot.status == checking_status) return "pending";
  return "succeeded";
}

void desktop_get_snapshot_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                               StartupSnapshotControllers controllers, StartupSnapshotLoader loader) {
  // Taken before the preferences are loaded, so the recorded duration covers the whole task.
  const auto start = Clock::now();
  // The warmup and status reader are copied as shared pointers, which keeps both alive while the
  // worker uses them.
  StartupSnapshotInput input{load_preferences_or_default(app), read_core_update_status(*controllers.updates),
                             controllers.warmup, controllers.status_reader};
  run_blocking(
      runtime, [loader = std::move(loader), input = std::move(input)]() mutable { return loader(std::move(input)); },
      [&app, responder = std::move(responder), cache = std::move(controllers.cache),
       start](std::optional<SnapshotLoadResult> result) mutable {
        // An empty optional means the loader ended without a result. The cache is left alone, so
        // an earlier snapshot stays readable.
        if (!result) {
          record_task_failure(app, start);
          responder.reject(snapshot_task_failed_text);
          return;
        }
#ifdef TAVREN_TEST_HOOKS
        if (test_hook_enabled(snapshot_status_hook)) write_test_hook_line(snapshot_status_hook, result->snapshot.status);
#endif
        record_snapshot_event(app, *result, start);
        // Stored before the reply, so once the front end has its answer the cache already holds
        // that same snapshot. The cache takes a copy, as the snapshot is still needed for
        // serializing.
        cache->store(result->snapshot);
        respond_serialized(responder, serialize_desktop_snapshot(result->snapshot));
      });
}

namespace {

void run_get_snapshot(CommandCall& call) {
  ArgumentReader read(call);
  auto cache = read.controller(cache_key);
  auto updates = read.controller(updates_key);
  auto warmup = read.controller(warmup_key);
  auto status_reader = read.controller(status_reader_key);
  // One check covers all four lookups, and it must precede the task, which dereferences these
  // controllers without testing them.
  if (!read.ok()) return;
  desktop_get_snapshot_task(call.app, std::move(call.responder), call.runtime,
                            {std::move(cache), std::move(updates), std::move(warmup), std::move(status_reader)});
}

constexpr CommandDefinition commands[] = {
    {"desktop_get_snapshot", CommandMode::async, ReplyKind::value, &run_get_snapshot},
};

}  // namespace

std::span<const CommandDefinition> startup_snapshot_commands() { return commands; }

}  // namespace tavren
