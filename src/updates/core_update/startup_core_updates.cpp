#include "updates/core_update/startup_core_updates.h"

#include <string>
#include <vector>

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

std::shared_ptr<StartupCoreUpdates> make_startup_core_updates() { return std::make_shared<NoStartupCoreUpdates>(); }

}  // namespace tavren
