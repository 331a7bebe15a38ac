#pragma once

// `desktop_open_dashboard`: opens the Core's authenticated local dashboard in the default browser.
// It never opens an address it is given: it obtains a current scoped session from the Core first
// (the warmup that is finishing, a renewal with its own bootstrap, or one bounded repair to the
// verified bundled Core), checks that the session still belongs to the shared warmup state, and
// hands the session's address to the browser opener. Every step is a "browser_dashboard" event.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/runtime_recovery.h"
#include "commands/command_definition.h"
#include "core/core_bootstrap.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class CoreUpdateController;
class CoreWarmup;
class Responder;
class SnapshotCache;

inline constexpr std::string_view active_warmup_selection = "active shared Core warmup";
inline constexpr std::string_view renewed_session_selection = "renewed Core session";

// The replies of the command.
inline constexpr std::string_view dashboard_opened_text = "Opened Orvel Tavren in your browser.";
inline constexpr std::string_view dashboard_task_failed_text = "The local dashboard recovery task did not complete.";
inline constexpr std::string_view dashboard_session_failed_text =
    "The local Core could not create an authenticated dashboard session. Show the diagnostic log for the exact "
    "runtime and command details.";
inline constexpr std::string_view dashboard_session_changed_text =
    "The Core session changed during browser recovery. Try opening the dashboard again.";
inline constexpr std::string_view dashboard_session_missing_text =
    "Orvel Tavren Core did not provide an authenticated dashboard session. Show the diagnostic log for details.";

// Why no session was obtained: a support code and a user sentence.
struct DashboardSessionFailure {
  std::string code;
  std::string message;

  bool operator==(const DashboardSessionFailure&) const = default;
};

using DashboardSessionResult = std::expected<ScopedCoreSession, DashboardSessionFailure>;

struct DashboardSessionSettings {
  // How long a running warmup is waited for.
  std::uint64_t warmup_wait_seconds = 60;
  // The renewal's bootstrap.
  std::chrono::seconds renewal_deadline{60};
  // The bounded recovery's parts (this build's when left empty).
  RecoverySettings recovery{};
};

// The blocking work: a running warmup is waited for (bounded) and its ready bootstrap reused;
// otherwise the session is renewed with a bootstrap of its own and published to the warmup; a
// failed warmup or renewal gets one bounded recovery. A session is given only while its generation
// is still the warmup's; "core_session_changed" otherwise, "core_timeout" for a warmup that does
// not finish in time, or the recovery's code and sentence.
DashboardSessionResult resolve_dashboard_session(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                                                 const DashboardSessionSettings& settings = {});

using DashboardSessionWork =
    std::function<DashboardSessionResult(ApplicationHandle&, const std::shared_ptr<CoreWarmup>&)>;

struct DashboardBrowserControllers {
  std::shared_ptr<SnapshotCache> cache;
  std::shared_ptr<CoreUpdateController> updates;
  std::shared_ptr<CoreWarmup> warmup;
};

// The asynchronous body: records the start, runs the work (resolve_dashboard_session when empty)
// on the blocking pool, then stores the session's snapshot and opens its address. The reply never
// carries a snapshot. The application outlives the task.
void desktop_open_dashboard_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                 DashboardBrowserControllers controllers, DashboardSessionWork work = {});

// desktop_open_dashboard.
std::span<const CommandDefinition> dashboard_browser_commands();

}  // namespace tavren
