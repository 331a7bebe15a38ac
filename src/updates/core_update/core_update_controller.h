#pragma once

// The shared holder of the Core update status, the update lock and the rebind-pending flag.

#include <atomic>
#include <memory>
#include <mutex>
#include "base/guarded.h"
#include "core/desktop_snapshot.h"

namespace tavren {

class ApplicationHandle;

class CoreUpdateController {
 public:
  // Starts with the default Core update status ("idle").
  CoreUpdateController();
  explicit CoreUpdateController(CoreUpdateStatus initial);
  CoreUpdateController(const CoreUpdateController&) = delete;
  CoreUpdateController& operator=(const CoreUpdateController&) = delete;

  // A copy of the status, taken under the status lock.
  CoreUpdateStatus read_status() const { return status_.read(); }
  // Replaces the whole status under the status lock.
  void set_status(CoreUpdateStatus status) { status_.replace(std::move(status)); }

  // Serialises the Core update check (waits for it), the Core update run (only tries it) and the
  // runtime repair (waits for it). No data of its own.
  //
  // Lock order across the updates and the warmup: the UpdateCoordinator lock before this update
  // lock, and this update lock before the CoreWarmup lock. The status lock above and the update
  // session's locks may be taken briefly while this lock is held; the coordinator is never
  // entered while holding it. A timed lock, so that the repair's wait for it has a bound.
  std::timed_mutex& update_lock() { return update_lock_; }

  // A Core switch or a new Core version was recorded: the agents' hooks must be reinstalled.
  void mark_rebind_pending() { rebind_pending_.store(true, std::memory_order_release); }
  // Reads and clears the flag in one step, so only one caller reinstalls the hooks for one mark.
  bool take_rebind_pending() { return rebind_pending_.exchange(false, std::memory_order_acq_rel); }

 private:
  Guarded<CoreUpdateStatus> status_;
  std::timed_mutex update_lock_;
  std::atomic<bool> rebind_pending_{false};
};

// The controller the application manages, or null before it is managed.
std::shared_ptr<CoreUpdateController> get_core_update_controller_state(ApplicationHandle& app);

// A copy of the controller's current status.
CoreUpdateStatus read_core_update_status(const CoreUpdateController& controller);
// Replaces the controller's status; sends no event.
void set_core_update_status(CoreUpdateController& controller, CoreUpdateStatus status);

}  // namespace tavren
