#include "updates/core_update/startup_core_updates.h"

#include <string>
#include <vector>

#include "core/core_process.h"

namespace tavren {
namespace {

constexpr std::string_view core_update_unavailable_text = "The Core update routine is not available in this build yet.";
constexpr std::string_view failed_status = "failed";

}  // namespace

void StartupCoreUpdates::stop_core_daemon(const std::filesystem::path& executable) {
  static const std::vector<std::string> arguments = {"daemon", "stop", "--json"};
  (void)run_core_command(executable, arguments, core_deadline::daemon_stop);
}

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
