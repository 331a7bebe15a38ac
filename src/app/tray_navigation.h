#pragma once

// From the tray's "Open Orvel Tavren" and "Review approvals", and a notification's "Open inbox",
// to the Core's dashboard in the main window: a fresh bootstrap (or the one the warmup is just
// finishing) refreshes the tray, then the window is handed to the route of its session address.
// Only the newest request navigates; a request that a newer one overtook, whose bootstrap another
// writer of the shared outcome overtook, or whose window moved on meanwhile ends silently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/dashboard_handoff.h"
#include "core/core_error.h"
#include "core/model.h"

namespace tavren {

class ApplicationHandle;
class CoreWarmup;

inline constexpr std::string_view tray_navigation_event = "tray_navigation";

// One request, from the click to the end of its thread.
struct TrayNavigationRequest {
  ApplicationHandle* app = nullptr;
  // From the tray navigation counter; none without a tray (nothing can supersede it then).
  std::optional<std::uint64_t> sequence;
  DashboardRoute route = DashboardRoute::home;
  std::string window_url;  // the main window's address at the click
};

// On the main thread: brings the window forward; during an update session only alerts; else
// takes the next sequence number, reads the window's address and starts the navigation thread
// (a failure to start it ends the process).
void open_dashboard_route(ApplicationHandle& app, DashboardRoute route);
// The "Open inbox" action of a notification, on the main thread.
void open_inbox_on_main_thread(ApplicationHandle& app);

// The navigation thread's body.
void run_tray_navigation_thread(TrayNavigationRequest request);
// Under the tray's navigation lock, runs the request when it is still the newest.
void run_latest_tray_navigation(const TrayNavigationRequest& request);
// Under the tray's refresh lock: the bootstrap, the tray refresh and the window hand-off.
void run_tray_navigation(ApplicationHandle& app, std::optional<std::uint64_t> sequence, DashboardRoute route,
                         const std::string& start_url);

// A bootstrap run for the tray, with the CoreWarmup generation it belongs to.
struct TrayBootstrapFailed {
  CoreError error;
  std::uint64_t generation = 0;  // the generation it started from
};
struct TrayBootstrapReady {
  CoreBootstrap bootstrap;
  std::uint64_t generation = 0;  // the generation under which it is now the shared outcome
};
using TrayBootstrapResult = std::variant<std::monostate, TrayBootstrapFailed, TrayBootstrapReady>;

// Unless a warmup or recovery runs: a new bootstrap (75 s), stored as the shared outcome when the
// outcome did not change meanwhile; nothing when it did.
TrayBootstrapResult bootstrap_for_tray_navigation(CoreWarmup& warmup);

// Records "tray_navigation" failed with the code and detail.
void record_tray_navigation_failure(ApplicationHandle& app, DashboardRoute route, std::string_view code,
                                    std::string_view detail);

}  // namespace tavren
