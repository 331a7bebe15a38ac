/*
 * Connects the start-up threads to the Core update routines through one interface with two forms.
 * The managed form forwards to free functions, while the other does no work and answers an
 * explicit update with a failed status. The base class supplies the forced daemon stop for both,
 * and an empty post-switch worker that only the managed form overrides. The `tavren::` qualifier
 * matters in the forwarding calls: without it the name would find the member function itself.
 */
#include "updates/core_update/startup_core_updates.h"

#include <string>
#include <vector>

#include <thread>
#include <utility>

#include "updates/core_update/core_update_run.h"
#include "updates/core_update/promotion.h"

namespace tavren {
namespace {

constexpr std::string_view core_update_unavailable_text = "The Core update routine is not available in this build yet.";
constexpr std::string_view failed_status = "failed";

}  // namespace

void StartupCoreUpdates::stop_core_daemon(const std::filesystem::path& executable) {
  (void)tavren::stop_core_daemon(executable);
}

void StartupCoreUpdates::run_post_switch_worker(ApplicationHandle&) {}

bool NoStartupCoreUpdates::retire_stale_daemon(ApplicationHandle&) { return false; }

void NoStartupCoreUpdates::rebind_protected_apps(ApplicationHandle&, CoreUpdateController&) {}

CoreUpdateStatus NoStartupCoreUpdates::run_explicit_core_update(ApplicationHandle&, CoreUpdateController&) {
  CoreUpdateStatus status = make_default_core_update_status();
  status.status = std::string(failed_status);
  status.message = std::string(core_update_unavailable_text);
  return status;
}

void NoStartupCoreUpdates::run_core_update_scheduler(ApplicationHandle&, std::shared_ptr<CoreUpdateController>) {}

bool ManagedStartupCoreUpdates::retire_stale_daemon(ApplicationHandle& app) { return tavren::retire_stale_daemon(app); }

void ManagedStartupCoreUpdates::rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller) {
  tavren::rebind_protected_apps(app, controller);
}

CoreUpdateStatus ManagedStartupCoreUpdates::run_explicit_core_update(ApplicationHandle& app,
                                                                     CoreUpdateController& controller) {
  return run_core_update(app, controller, true, {}, std::nullopt);
}

void ManagedStartupCoreUpdates::run_core_update_scheduler(ApplicationHandle& app,
                                                          std::shared_ptr<CoreUpdateController> controller) {
  // The loop takes the controller by reference, so a null pointer has to stop here. The shared
  // pointer is held by value, which keeps the controller alive for as long as the loop runs.
  if (!controller) return;
  CoreUpdateSchedulerSettings settings;
  // The pause blocks the calling thread for its full length, so the scheduler needs a thread that
  // has nothing else to do.
  settings.sleep_for = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  tavren::run_core_update_scheduler(app, *controller, settings);
}

void ManagedStartupCoreUpdates::run_post_switch_worker(ApplicationHandle& app) {
  tavren::run_post_switch_worker(app, renewal_);
}

std::shared_ptr<StartupCoreUpdates> make_startup_core_updates(PostSwitchRenewal renewal) {
  return std::make_shared<ManagedStartupCoreUpdates>(std::move(renewal));
}

}  // namespace tavren
