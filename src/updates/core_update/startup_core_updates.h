#pragma once

// The Core update work of the start-up threads: the stale-daemon retirement and the forced daemon
// stop of the warmup, the hook rebind and the explicit Core update of the start-up worker, and
// the update scheduler of the delayed starter, and the post-switch worker of a second launch.
// make_startup_core_updates() gives ManagedStartupCoreUpdates; tests use NoStartupCoreUpdates.

#include <filesystem>
#include <memory>

#include "core/desktop_snapshot.h"
#include "updates/core_update/post_switch.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;

class StartupCoreUpdates {
 public:
  virtual ~StartupCoreUpdates() = default;
  // Warmup: stops a Core daemon of another version before the bootstrap; true when it stopped one.
  virtual bool retire_stale_daemon(ApplicationHandle& app) = 0;
  // Warmup: the forced daemon stop before its one retry; its result is not used. Every form runs
  // `daemon stop --json` on the executable through the Core command runner within 8 s.
  virtual void stop_core_daemon(const std::filesystem::path& executable);
  // Start-up worker, once the Core is ready: reinstalls the agents' hooks when a rebind is pending.
  virtual void rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller) = 0;
  // Test builds (ORVEL_TAVREN_DESKTOP_E2E_UPDATE_STATUS): one explicit Core update.
  virtual CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller) = 0;
  // Delayed starter, with a ready Core: the body of the Core update loop.
  virtual void run_core_update_scheduler(ApplicationHandle& app, std::shared_ptr<CoreUpdateController> controller) = 0;
  // Second launch, on a thread of its own: the post-switch check of the Core runtime (a stale Core
  // daemon stopped, the agents' hooks reinstalled, the warmup outcome renewed). This form does
  // nothing; the Core update module's form does the work.
  virtual void run_post_switch_worker(ApplicationHandle& app);
};

// Retires nothing, reinstalls nothing (the rebind request stays for the module that does), runs
// no loop; the explicit update gives status "failed" with "The Core update routine is not
// available in this build yet.".
class NoStartupCoreUpdates final : public StartupCoreUpdates {
 public:
  bool retire_stale_daemon(ApplicationHandle& app) override;
  void rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller) override;
  CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller) override;
  void run_core_update_scheduler(ApplicationHandle& app, std::shared_ptr<CoreUpdateController> controller) override;
};

// The Core update work: the stale-daemon retirement and hook rebind of post_switch.h, explicit
// runs without progress, the scheduler's background runs, and the post-switch worker with the
// application layer's renewal.
class ManagedStartupCoreUpdates final : public StartupCoreUpdates {
 public:
  explicit ManagedStartupCoreUpdates(PostSwitchRenewal renewal = {}) : renewal_(std::move(renewal)) {}
  bool retire_stale_daemon(ApplicationHandle& app) override;
  void rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller) override;
  CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller) override;
  void run_core_update_scheduler(ApplicationHandle& app, std::shared_ptr<CoreUpdateController> controller) override;
  void run_post_switch_worker(ApplicationHandle& app) override;

 private:
  PostSwitchRenewal renewal_;
};

// The Core update work of this build, with the renewal the post-switch worker runs after a
// stale daemon was retired.
std::shared_ptr<StartupCoreUpdates> make_startup_core_updates(PostSwitchRenewal renewal = {});

}  // namespace tavren
