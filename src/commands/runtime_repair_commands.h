#pragma once

// The front end's runtime repair, `desktop_repair_core_runtime`: reuses the shared warmup when it
// ended ready with a dashboard session, otherwise runs one repair to the verified bundled Core,
// then publishes the repaired bootstrap as the shared warmup outcome (only while nobody published
// a newer one meanwhile) and answers with a new snapshot.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "app/runtime_recovery.h"
#include "app/startup_warmup.h"
#include "core/core_process.h"
#include "updates/core_update/startup_runtime.h"
#include "commands/command_definition.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class CoreUpdateController;
class CoreWarmup;
class Responder;
class SnapshotCache;

// The reply when the blocking work ended without a result.
inline constexpr std::string_view repair_task_failed_text =
    "Desktop could not start its verified bundled Core repair operation.";
// How long the repair waits for a running warmup: longer than the longest road of what can hold
// the outcome Running, the start-up warmup (its whole deadline) or a bounded recovery (one daemon
// stop, the bundled bootstrap and the promotion), with a margin for ending their children.
inline constexpr std::chrono::seconds repair_recovery_road =
    core_deadline::daemon_stop + core_deadline::bootstrap +
    std::chrono::duration_cast<std::chrono::seconds>(promotion_deadline);
inline constexpr std::chrono::seconds repair_warmup_wait =
    std::max(startup_warmup_deadline, repair_recovery_road) + std::chrono::seconds(5);

struct RuntimeRepaired {
  CoreBootstrap bootstrap;
  bool pointer_set_aside = false;
  bool promoted = false;
  std::string selection;
  CoreRuntimeSource source = CoreRuntimeSource::bundled;
};

// The blocking work's result, with the warmup generation it started from.
struct RuntimeRepairOutcome {
  std::variant<RuntimeRepaired, RuntimeRepairErrorKind> result;
  std::uint64_t generation = 0;
};

struct RuntimeRepairWorkSettings {
  RecoverySettings recovery;  // the repair's parts, the bundled verification and the lock's bound
  std::chrono::seconds warmup_wait = repair_warmup_wait;
};

// The blocking work: waits (bounded) for a running warmup; reuses a ready one as it is; otherwise
// selects the bundled Core, waits (bounded) for the update lock and repairs. Never changes the
// warmup.
RuntimeRepairOutcome reuse_or_repair_core_runtime(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                                                  const RuntimeRepairWorkSettings& settings = {});

using RuntimeRepairWork =
    std::function<RuntimeRepairOutcome(ApplicationHandle&, const std::shared_ptr<CoreWarmup>&)>;

struct RuntimeRepairControllers {
  std::shared_ptr<SnapshotCache> cache;
  std::shared_ptr<CoreUpdateController> updates;
  std::shared_ptr<CoreWarmup> warmup;
};

// The asynchronous body: records "startup_repair" started, runs the work on the blocking pool,
// then records the outcome's events, publishes, stores the snapshot and answers. The application
// outlives the task.
void desktop_repair_core_runtime_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                      RuntimeRepairControllers controllers, RuntimeRepairWork work = {});

// desktop_repair_core_runtime.
std::span<const CommandDefinition> runtime_repair_commands();

}  // namespace tavren
