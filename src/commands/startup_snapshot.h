#pragma once

// The front end's question for the state of local protection: `desktop_get_snapshot`, answered
// from the shared Core warmup when it is ready within 5 s, else from a Core bootstrap of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "commands/command_definition.h"
#include "core/core_bootstrap.h"
#include "core/desktop_snapshot.h"
#include "core/preferences.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class CoreStatusReader;
class CoreUpdateController;
class CoreWarmup;
class Responder;
class SnapshotCache;

// The rejection when the blocking work ended without a result.
inline constexpr std::string_view snapshot_task_failed_text = "Desktop could not complete the local runtime check.";
// The message of the interim snapshot while the warmup still runs.
inline constexpr std::string_view still_starting_message = "Orvel Tavren is still starting…";
// The status of that interim snapshot; no other command produces it.
inline constexpr std::string_view checking_status = "checking";
// How long the command waits for a running warmup.
inline constexpr std::chrono::seconds startup_snapshot_wait{5};

// What the blocking work is given.
struct StartupSnapshotInput {
  DesktopPreferences preferences;
  CoreUpdateStatus core_update;
  std::shared_ptr<CoreWarmup> warmup;
  std::shared_ptr<CoreStatusReader> status_reader;
};

// The blocking work: waits up to 5 s for the shared warmup and turns its outcome into a snapshot;
// a warmup that never started or failed with "core_timeout", "core_invalid_json" or
// "core_command_failed" is replaced by a bootstrap of its own (75 s). Never publishes to the
// warmup. Every snapshot carries the given preferences and Core update status. May run Core child
// processes; never on the async runtime's threads.
SnapshotLoadResult load_startup_snapshot(StartupSnapshotInput input);

// The outcome word of the "startup_snapshot" event: "incompatible", "unavailable", "pending" or
// "succeeded", by the first rule that holds.
std::string_view startup_snapshot_outcome(const SnapshotLoadResult& result);

// The blocking work as the task runs it; tests put their own in its place.
using StartupSnapshotLoader = std::function<SnapshotLoadResult(StartupSnapshotInput)>;

struct StartupSnapshotControllers {
  std::shared_ptr<SnapshotCache> cache;
  std::shared_ptr<CoreUpdateController> updates;
  std::shared_ptr<CoreWarmup> warmup;
  std::shared_ptr<CoreStatusReader> status_reader;
};

// The asynchronous body of `desktop_get_snapshot`, on the async runtime: loads the preferences and
// the Core update status, runs the loader on the blocking pool and then records the
// "startup_snapshot" event, stores a copy in the cache and answers with the snapshot, or, when the
// loader ended without a result, records "snapshot_task_failed" and rejects the call. The
// application outlives the task.
void desktop_get_snapshot_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                               StartupSnapshotControllers controllers,
                               StartupSnapshotLoader loader = load_startup_snapshot);

// desktop_get_snapshot.
std::span<const CommandDefinition> startup_snapshot_commands();

}  // namespace tavren
