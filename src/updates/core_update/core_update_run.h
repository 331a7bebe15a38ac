#pragma once

// The Core update run: this Desktop downloads no Core (a new Core arrives with a new Desktop and
// setup promotes it), so a run finds the Core in use, reads its version and records the outcome
// as the Core update status and in "update-state.json". Runs never overlap: a run that finds the
// update lock held gives up at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/desktop_snapshot.h"
#include "updates/core_update/types.h"
#include "updates/update_session.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;

// Where a run reports how far it got (percent, title, detail); empty for runs that report
// nothing (the command, the scheduler, the start-up test run).
using CoreUpdateProgress = std::function<void(std::uint8_t percent, std::string title, std::string detail)>;

// The progress of the visible update session (report_update_session_progress).
CoreUpdateProgress update_session_progress(ApplicationHandle& app);

struct CoreUpdateRunSettings {
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// One Core update run. `explicit_run` is true for the update session, the command and the start-up
// test run, false for the scheduler. The proof, when given, is released unread when the run ends
// (no Core command takes it). The status given is also stored in the controller, except when the
// run is skipped (a background run while a Desktop update is ready or installing, or within an
// hour of the last check); then the current status is given unchanged. Any run that finds the
// update lock held by another run or a repair fails with the serialisation message. Blocking:
// never on the main thread.
CoreUpdateStatus run_core_update(ApplicationHandle& app, CoreUpdateController& controller, bool explicit_run,
                                 const CoreUpdateProgress& progress, std::optional<UpdateProof> proof,
                                 const CoreUpdateRunSettings& settings = {});

// The scheduler's timings: the first run 2 s after the thread starts, each next one six hours
// after the previous one ended.
inline constexpr std::chrono::seconds core_update_scheduler_first_delay{2};
inline constexpr std::chrono::seconds core_update_scheduler_interval{21600};

struct CoreUpdateSchedulerSettings {
  std::function<void(std::chrono::milliseconds)> sleep_for;
  // Asked before each run; empty: the loop runs for the life of the process.
  std::function<bool()> stop;
  CoreUpdateRunSettings run;
};

// The body of the Core update scheduler thread: background runs, their statuses discarded.
void run_core_update_scheduler(ApplicationHandle& app, CoreUpdateController& controller,
                               const CoreUpdateSchedulerSettings& settings);

// The user's description of a failure: the kind's short text, and for some kinds its detail on
// one line (kept out when it looks like a path or names a state file).
std::string describe_core_update_failure(const CoreUpdateError& error);

}  // namespace tavren
