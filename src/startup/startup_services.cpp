#include "startup/startup_services.h"

#include <thread>
#include <vector>

#include "app/dashboard_handoff.h"
#include "core/core_executable.h"
#include "core/core_process.h"

namespace tavren {
namespace {

constexpr std::string_view core_update_unavailable_text = "The Core update routine is not available in this build yet.";
constexpr std::string_view failed_status = "failed";

}  // namespace

StartupServices make_startup_services(ThreadStarter start_thread) {
  StartupServices services;
  services.start_thread = std::move(start_thread);
  services.sleep_for = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  services.read_claim_deep_link = startup_placeholders::read_claim_deep_link;
  services.store_pending_claim_token = startup_placeholders::store_pending_claim_token;
  services.select_startup_runtime = startup_placeholders::select_startup_runtime;
  services.settle_startup_preferences = startup_placeholders::settle_startup_preferences;
  services.drive_e2e_tray_update = startup_placeholders::drive_e2e_tray_update;
  services.retire_stale_daemon = startup_placeholders::retire_stale_daemon;
  services.stop_core_daemon = stop_core_daemon_ignoring_result;
  services.rebind_protected_apps = startup_placeholders::rebind_protected_apps;
  services.run_explicit_core_update = startup_placeholders::run_explicit_core_update;
  services.open_dashboard_in_browser = [](ApplicationHandle& app, std::string_view url) {
    return open_dashboard_in_browser(app, url);
  };
  services.report_first_launch = startup_placeholders::report_first_launch;
  services.spawn_claim_handoff = startup_placeholders::spawn_claim_handoff;
  services.run_core_update_scheduler = startup_placeholders::run_core_update_scheduler;
  services.run_desktop_update_checker = startup_placeholders::run_desktop_update_checker;
  return services;
}

void stop_core_daemon_ignoring_result(const std::filesystem::path& executable) {
  static const std::vector<std::string> arguments = {"daemon", "stop", "--json"};
  (void)run_core_command(executable, arguments, core_deadline::daemon_stop);
}

namespace startup_placeholders {

std::optional<std::string> read_claim_deep_link(std::string_view) { return std::nullopt; }

void store_pending_claim_token(std::string) {}

void select_startup_runtime(ApplicationHandle&) {
  // With or without the override, the managed slot stays empty: resolution then takes the
  // override when it is set, else the verified bundled Core.
  set_cached_managed_core_path(std::nullopt);
}

void settle_startup_preferences(ApplicationHandle&) {}

void drive_e2e_tray_update(ApplicationHandle&) {}

bool retire_stale_daemon(ApplicationHandle&) { return false; }

void rebind_protected_apps(ApplicationHandle&, CoreUpdateController&) {}

CoreUpdateStatus run_explicit_core_update(ApplicationHandle&, CoreUpdateController&) {
  CoreUpdateStatus status = make_default_core_update_status();
  status.status = std::string(failed_status);
  status.message = std::string(core_update_unavailable_text);
  return status;
}

void report_first_launch(ApplicationHandle&) {}

void spawn_claim_handoff(ApplicationHandle&) {}

void run_core_update_scheduler(ApplicationHandle&, std::shared_ptr<CoreUpdateController>) {}

void run_desktop_update_checker(ApplicationHandle&) {}

}  // namespace startup_placeholders
}  // namespace tavren
