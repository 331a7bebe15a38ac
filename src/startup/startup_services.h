#pragma once

// What the setup routine and the start-up threads call beyond the warmup record: how they start
// threads and sleep, and the operations of the claim, first-launch, runtime-selection, update and
// dashboard modules. Each operation that this build does not carry yet has a placeholder that does
// nothing (or gives that module's "not available" outcome); tests put their own in.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_snapshot.h"
#include "startup/background_threads.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;

struct StartupServices {
  ThreadStarter start_thread;
  std::function<void(std::chrono::milliseconds)> sleep_for;

  // The warmup's overall deadline, counted from the start of its thread.
  std::chrono::nanoseconds warmup_deadline = std::chrono::seconds(120);
  // The monotonic clock that the warmup counts its deadline and its elapsed time with.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // How long the delayed starter waits before it starts the update loops.
  std::chrono::milliseconds update_start_delay = std::chrono::seconds(120);
  // How often the tray-status watcher looks whether the warmup has started.
  std::chrono::milliseconds tray_watch_poll = std::chrono::milliseconds(50);
  // Between two status refreshes of the tray.
  std::chrono::milliseconds status_refresh_interval = std::chrono::seconds(60);

  // Setup: the install-claim deep link of one command-line argument and the pending token.
  std::function<std::optional<std::string>(std::string_view argument)> read_claim_deep_link;
  std::function<void(std::string token)> store_pending_claim_token;
  // Setup: the Core runtime for this process, then the preferences file and update channel.
  std::function<void(ApplicationHandle&)> select_startup_runtime;
  std::function<void(ApplicationHandle&)> settle_startup_preferences;
  // Setup, test builds: the tray-update driver's thread body.
  std::function<void(ApplicationHandle&)> drive_e2e_tray_update;

  // Warmup: stops a Core daemon of another version before the bootstrap (true when it stopped
  // one), and the forced daemon stop before the warmup's one retry (its result is not used).
  std::function<bool(ApplicationHandle&)> retire_stale_daemon;
  std::function<void(const std::filesystem::path& executable)> stop_core_daemon;

  // Start-up worker, once the Core is ready.
  std::function<void(ApplicationHandle&, CoreUpdateController&)> rebind_protected_apps;
  std::function<CoreUpdateStatus(ApplicationHandle&, CoreUpdateController&)> run_explicit_core_update;
  std::function<std::expected<void, std::string>(ApplicationHandle&, std::string_view url)> open_dashboard_in_browser;
  std::function<void(ApplicationHandle&)> report_first_launch;
  std::function<void(ApplicationHandle&)> spawn_claim_handoff;

  // Delayed starter: the bodies of the two update loops.
  std::function<void(ApplicationHandle&, std::shared_ptr<CoreUpdateController>)> run_core_update_scheduler;
  std::function<void(ApplicationHandle&)> run_desktop_update_checker;
};

// The services of the running desktop: threads from `start_thread`, the system's sleep, the
// forced daemon stop through the Core command runner (`daemon stop --json`, 8 s), the dashboard's
// hand-off to the default browser, and the placeholders below for everything else.
StartupServices make_startup_services(ThreadStarter start_thread);

// Placeholders until their modules exist.
namespace startup_placeholders {
// No claim deep link is recognised; nothing is stored.
std::optional<std::string> read_claim_deep_link(std::string_view argument);
void store_pending_claim_token(std::string token);
// The override variable when it is set, else nothing: the managed slot stays empty, so every
// Core command resolves to the override or the verified bundled copy.
void select_startup_runtime(ApplicationHandle& app);
// The preferences file is left as it is.
void settle_startup_preferences(ApplicationHandle& app);
void drive_e2e_tray_update(ApplicationHandle& app);
// Retires nothing.
bool retire_stale_daemon(ApplicationHandle& app);
// Reinstalls nothing; the rebind request stays for the module that does.
void rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller);
// Status "failed" with "The Core update routine is not available in this build yet.".
CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller);
void report_first_launch(ApplicationHandle& app);
void spawn_claim_handoff(ApplicationHandle& app);
// Return at once: no loop runs.
void run_core_update_scheduler(ApplicationHandle& app, std::shared_ptr<CoreUpdateController> controller);
void run_desktop_update_checker(ApplicationHandle& app);
}  // namespace startup_placeholders

// `daemon stop --json` on the executable through the Core command runner within 8 s; whatever
// it gives is dropped.
void stop_core_daemon_ignoring_result(const std::filesystem::path& executable);

}  // namespace tavren
