/*
 * Serves two page commands around the Core update controller. An explicit update goes through two
 * blocking tasks in a row: the first runs the update, and its completion starts the second, which
 * probes the Core again and builds a fresh snapshot; that one's completion caches the snapshot,
 * logs the run and replies. The check needs one task and answers with the serialized status or a
 * rejection. The responder is moved from step to step, so whichever step ends the chain is the one
 * that answers.
 */
#include "commands/core_update_commands.h"

#include <chrono>
#include <optional>
#include <utility>

#include "app/startup_warmup.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "commands/snapshot_cache.h"
#include "core/core_bootstrap.h"
#include "core/core_executable.h"
#include "core/diagnostics.h"
#include "updates/core_update/core_update_check.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/core_update_run.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view core_update_event = "core_update";
constexpr std::string_view task_failed_code = "update_task_failed";
constexpr std::string_view update_failed_code = "core_update_failed";
constexpr std::string_view task_failed_detail = "The Core update task stopped before returning a result.";
constexpr std::string_view no_contract_message =
    "The installed Orvel Tavren Core does not provide the Desktop bootstrap contract.";
constexpr std::string_view unsupported_version_message = "This Orvel Tavren Core version is not compatible with Desktop.";
constexpr std::string_view incompatible_status = "incompatible";
constexpr std::string_view failed_status = "failed";

// A failure still gives a snapshot, so the caller has something to cache and show. An unsupported
// contract or version is marked incompatible, because a Core was found but cannot be used; a
// failed lookup or another probe error gives the unavailable snapshot with that error's message.
DesktopSnapshot snapshot_of_probe(const DesktopPreferences& preferences) {
  const auto selection = resolve_core_executable();
  if (!selection) return unavailable_snapshot(core_error_message(selection.error()), preferences);
  auto bootstrap = probe_core_bootstrap(selection->path);
  if (bootstrap) return snapshot_from_bootstrap(std::move(*bootstrap), preferences);
  const CoreError& error = bootstrap.error();
  if (error.kind == CoreErrorKind::unsupported_contract) {
    DesktopSnapshot snapshot = unavailable_snapshot_from_text(no_contract_message, preferences);
    snapshot.status = std::string(incompatible_status);
    // Without the contract there is no version to report, whereas an unsupported version arrives
    // in the error's text and is kept below.
    snapshot.core_version.reset();
    return snapshot;
  }
  if (error.kind == CoreErrorKind::unsupported_version) {
    DesktopSnapshot snapshot = unavailable_snapshot_from_text(unsupported_version_message, preferences);
    snapshot.status = std::string(incompatible_status);
    snapshot.core_version = error.text;
    return snapshot;
  }
  return unavailable_snapshot(core_error_message(error), preferences);
}

void run_check_core_update(CommandCall& call) {
  ArgumentReader read(call);
  auto cache = read.controller(cache_key);
  auto updates = read.controller(updates_key);
  // The responder is moved out only after this check, and the controllers are passed on only once
  // the reader reports no problem.
  if (!read.ok()) return;
  desktop_check_core_update_task(call.app, std::move(call.responder), call.runtime, std::move(cache),
                                 std::move(updates));
}

void run_discover_core_update(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  desktop_discover_core_update_task(call.app, std::move(call.responder), call.runtime);
}

constexpr CommandDefinition commands[] = {
    {"desktop_check_core_update", CommandMode::async, ReplyKind::command_result, &run_check_core_update},
    {"desktop_discover_core_update", CommandMode::async, ReplyKind::value, &run_discover_core_update},
};

}  // namespace

CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller) {
  return run_core_update(app, controller, true, {}, std::nullopt);
}

DesktopSnapshot refresh_snapshot_after_core_update(const DesktopPreferences& preferences, CoreUpdateStatus status) {
  DesktopSnapshot snapshot = snapshot_of_probe(preferences);
  snapshot.core_update = std::move(status);
  return snapshot;
}

void desktop_check_core_update_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                    std::shared_ptr<SnapshotCache> cache,
                                    std::shared_ptr<CoreUpdateController> updates, CoreUpdateCommandWork work) {
  // Shared by both tasks, so the duration logged at the end covers the update, the second probe
  // and any queueing.
  const auto start = Clock::now();
  auto refresh = std::move(work.refresh);
  // The work takes the controller by reference, so the lambda holds a shared_ptr copy to keep it
  // alive until the run returns.
  run_blocking(
      runtime, [&app, run = std::move(work.run), updates] { return run(app, *updates); },
      [&app, runtime, responder = std::move(responder), cache = std::move(cache), refresh = std::move(refresh),
       start](std::optional<CoreUpdateStatus> status) mutable {
        if (!status) {
          record_diagnostic_event(app, {.event = core_update_event,
                                        .outcome = "failed",
                                        .code = task_failed_code,
                                        .duration_ms = saturating_milliseconds(Clock::now() - start),
                                        .detail = task_failed_detail});
          respond_command_result(responder, make_failed_command_result(core_update_task_failed_text));
          return;
        }
        // Loaded after the run rather than before it, so the new snapshot is not built from
        // preferences that are as old as the request.
        DesktopPreferences preferences = load_preferences_or_default(app);
        // Made before the call: its two arguments may be built in either order.
        auto refresh_work = [refresh = std::move(refresh), preferences = std::move(preferences), copy = *status] {
          return refresh(preferences, copy);
        };
        // The refresh got its own copy of the status; the original moves into this completion,
        // which still needs it for the log row and the reply.
        run_blocking(
            runtime, std::move(refresh_work),
            [&app, responder = std::move(responder), cache = std::move(cache), status = std::move(*status),
             start](std::optional<DesktopSnapshot> snapshot) mutable {
              if (!snapshot) {
                respond_command_result(responder, make_failed_command_result(snapshot_refresh_failed_text));
                return;
              }
              // The cache is filled before the reply, and from a snapshot that is still whole: the
              // last line moves it into the result.
              cache->store(*snapshot);
              // Only the exact status `failed` counts as failure; with any other status the row
              // says completed and the reply is ok.
              const bool failed = status.status == failed_status;
              DiagnosticEvent row{.event = core_update_event,
                                  .outcome = failed ? "failed" : "completed",
                                  .duration_ms = saturating_milliseconds(Clock::now() - start),
                                  .detail = status.message};
              if (failed) row.code = update_failed_code;
              if (status.current_version) row.core_version = *status.current_version;
              record_diagnostic_event(app, row);
              respond_command_result(responder, CommandResult{!failed, status.message, std::move(*snapshot)});
            });
      });
}

void desktop_discover_core_update_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                       CoreUpdateCheckWork work) {
  if (!work) {
    work = [](ApplicationHandle& app, CoreUpdateController& controller) { return check_core_update(app, controller); };
  }
  // The controller comes from the application here, not from the command's reader, so it may be
  // missing; the page then gets a rejection and no task is queued.
  auto controller = get_core_update_controller_state(app);
  if (!controller) {
    responder.reject(core_update_check_unfinished_text);
    return;
  }
  run_blocking(
      runtime, [&app, work = std::move(work), controller] { return work(app, *controller); },
      [responder = std::move(responder)](std::optional<CoreUpdateStatus> status) mutable {
        if (!status) {
          responder.reject(core_update_check_unfinished_text);
          return;
        }
        // This command has ReplyKind::value, so the page receives the status itself, not a command
        // result with a flag and a message.
        responder.resolve_serialized(serialize_core_update_status(*status));
      });
}

std::span<const CommandDefinition> core_update_commands() { return commands; }

}  // namespace tavren
