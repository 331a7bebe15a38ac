#pragma once

// The page's Core update commands: `desktop_discover_core_update` runs the Core update check and
// answers with the status it published; `desktop_check_core_update` runs one explicit Core update
// run, then refreshes the snapshot with a fast bootstrap probe and answers with both.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "commands/command_definition.h"
#include "core/desktop_snapshot.h"
#include "core/preferences.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class CoreUpdateController;
class Responder;
class SnapshotCache;

inline constexpr std::string_view core_update_check_unfinished_text = "The Core update check did not finish.";
inline constexpr std::string_view core_update_task_failed_text = "Core update task failed.";
inline constexpr std::string_view snapshot_refresh_failed_text = "Snapshot refresh failed after the Core update.";

// The first blocking work of the update command: an explicit run without progress or proof.
CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller);
// The second: the snapshot after the run (a 5 s bootstrap probe), carrying the run's status.
DesktopSnapshot refresh_snapshot_after_core_update(const DesktopPreferences& preferences, CoreUpdateStatus status);

// The two pieces of blocking work; tests put their own in.
struct CoreUpdateCommandWork {
  std::function<CoreUpdateStatus(ApplicationHandle&, CoreUpdateController&)> run = run_explicit_core_update;
  std::function<DesktopSnapshot(const DesktopPreferences&, CoreUpdateStatus)> refresh =
      refresh_snapshot_after_core_update;
};

// The asynchronous bodies. The application outlives the tasks.
void desktop_check_core_update_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                    std::shared_ptr<SnapshotCache> cache,
                                    std::shared_ptr<CoreUpdateController> updates, CoreUpdateCommandWork work = {});
using CoreUpdateCheckWork = std::function<CoreUpdateStatus(ApplicationHandle&, CoreUpdateController&)>;
void desktop_discover_core_update_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                       CoreUpdateCheckWork work = {});

// desktop_check_core_update and desktop_discover_core_update.
std::span<const CommandDefinition> core_update_commands();

}  // namespace tavren
