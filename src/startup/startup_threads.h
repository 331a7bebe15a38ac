#pragma once

// The bodies of the threads that setup starts: the named warmup thread that bootstraps the Core
// once for everybody, the start-up worker, the health observer, the delayed starter of the update
// loops, and the tray-status watcher with its status refresh loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/startup_warmup.h"
#include "core/model.h"
#include "startup/startup_services.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;
class TrayController;

// The name of the warmup thread.
inline constexpr std::string_view warmup_thread_name = "orvel-tavren-core-warmup";

// What the tray-status thread and the status refresh use of the tray: its two flags, its refresh
// lock, and the two ways the tray shows the Core's state. The tray implements it.
class TrayStatusTarget {
 public:
  virtual ~TrayStatusTarget() = default;
  // Sets the refresh-loop-started flag in one step; true when this call set it.
  virtual bool claim_refresh_loop_start() = 0;
  // True while a tray update check or update runs.
  virtual bool is_tray_update_running() const = 0;
  // The refresh lock, tried once without waiting; the lock does not own it when somebody holds it.
  virtual std::unique_lock<std::mutex> try_lock_refresh() = 0;
  // The status lines, tooltip and items from a Core bootstrap.
  virtual void refresh_tray_from_snapshot(const CoreBootstrap& bootstrap) = 0;
  // The status lines of a Core whose state is not known; `update_required` for a Core too old.
  virtual void show_tray_core_unknown(bool update_required) = 0;
};

// The status side of the application's TrayController.
std::shared_ptr<TrayStatusTarget> make_tray_status_target(ApplicationHandle& app, std::shared_ptr<TrayController> tray);

// One bootstrap attempt of the warmup, with the warmup's start instant and overall deadline, both
// on the clock given.
FinishedWarmupOutcome run_warmup_attempt(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point deadline,
    const std::function<std::chrono::steady_clock::time_point()>& clock = std::chrono::steady_clock::now);

// The warmup thread: retires a stale daemon, runs one attempt and, after a failure other than a
// time-out of a Core that was selected, stops the daemon and tries once more; then publishes.
void run_startup_warmup(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup, const StartupServices& services);

// Counted down once the start-up worker has recorded the warmup outcome ("core_warmup"). The
// health observer, which waits for the same outcome on a thread of its own, records
// "post_start_health" only after that, so the log always has the two in this order.
using WarmupOutcomeRecorded = std::latch;

// Records the warmup outcome the start-up way ("core_warmup"), then counts `recorded` down (when
// given).
void report_warmup_outcome(ApplicationHandle& app, const WarmupOutcome& outcome, const StartupServices& services,
                           WarmupOutcomeRecorded* recorded = nullptr);

// Starts one unnamed thread that runs the install claim's hand-off; a failure to start it ends the
// process. Called by the start-up worker and by a second launch.
void spawn_claim_handoff(ApplicationHandle& app, const std::shared_ptr<const StartupServices>& services);

// The start-up worker: reports the outcome; with a ready Core rebinds the agents' hooks and starts
// the first-launch report and the install-claim hand-off.
void run_startup_followup(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup,
                          std::shared_ptr<CoreUpdateController> updates, std::shared_ptr<const StartupServices> services,
                          std::shared_ptr<WarmupOutcomeRecorded> recorded = nullptr);

// The health observer: records "post_start_health" once the outcome is known and, when given,
// the start-up worker has recorded it.
void observe_post_start_health(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup,
                               std::shared_ptr<WarmupOutcomeRecorded> recorded = nullptr);

// The delayed starter: after its delay and the outcome, starts the Core update scheduler (only
// with a ready Core) and the Desktop update checker.
void start_update_schedulers(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup,
                             std::shared_ptr<CoreUpdateController> updates,
                             std::shared_ptr<const StartupServices> services);

// The tray-status watcher: waits until the warmup has started and finished, shows the outcome in
// the tray and starts the refresh loop once per process.
void run_tray_status_watcher(ApplicationHandle& app, std::shared_ptr<TrayStatusTarget> tray,
                             std::shared_ptr<const StartupServices> services);

// Forever: sleep, then one status pass.
void run_status_refresh_loop(ApplicationHandle& app, std::shared_ptr<TrayStatusTarget> tray,
                             std::shared_ptr<const StartupServices> services);

// One status pass of the tray; does nothing while an update session or a tray update runs, while
// another pass or a tray navigation holds the refresh lock, or while the Core is not ready.
void refresh_core_status(ApplicationHandle& app, TrayStatusTarget& tray);

}  // namespace tavren
