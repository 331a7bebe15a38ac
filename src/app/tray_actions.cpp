#include "app/tray_actions.h"

#include <memory>
#include <utility>

#include "app/dashboard_handoff.h"
#include "app/shell_view.h"
#include "app/tray_controller.h"
#include "app/tray_navigation.h"
#include "app/tray_status.h"
#include "app/tray_update_check.h"
#include "core/application_handle.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr std::string_view checking_text = "Checking for updates…";
constexpr std::string_view preparing_title = "Checking for updates";
constexpr std::string_view preparing_detail = "Looking for a newer Desktop app and Tavren CLI.";
constexpr std::uint8_t preparing_percent = 6;
constexpr std::string_view stable_channel = "stable";
constexpr std::string_view alpha_channel = "alpha";

// Runs one operation of the main window on the main thread; nothing without the window.
template <class Operation>
void with_main_window(ApplicationHandle& app, Operation operation) {
  const auto window = get_main_window(app);
  if (!window) return;
  app.run_on_main_thread([&] { operation(*window); });
}

// A session on screen or at work is the user's: a check never publishes over it.
bool update_session_in_use(ApplicationHandle& app) {
  const auto sessions = get_update_session_controller_state(app);
  return sessions && (sessions->is_busy() || is_update_session_active(app));
}

void toggle_maximized(ShellWindow& window) {
  if (window.is_maximized().value_or(false)) {
    window.unmaximize();
  } else {
    window.maximize();
  }
}

}  // namespace

void handle_tray_icon_event(ApplicationHandle& app, TrayIconEvent event) {
  if (event == TrayIconEvent::left_click) show_main_window(app);
}

void handle_tray_menu_event(ApplicationHandle& app, std::string_view id, const ApplicationExit& exit) {
  if (id == tray_quit_item_id) {
    exit(0);
  } else if (id == tray_route_home_item_id) {
    open_dashboard_route(app, DashboardRoute::home);
  } else if (id == tray_route_inbox_item_id) {
    open_dashboard_route(app, DashboardRoute::inbox);
  } else if (id == tray_core_update_item_id) {
    start_update_check_from_menu(app);
  } else if (id == tray_settings_item_id) {
    open_settings_screen(app);
  }
}

void handle_app_menu_event(ApplicationHandle& app, std::string_view id) {
  if (id == app_menu_settings_id) {
    open_settings_screen(app);
  } else if (id == app_menu_check_updates_id) {
    start_update_check_from_menu(app);
  } else if (id == app_menu_minimize_id) {
    with_main_window(app, [](ShellWindow& window) { window.minimize(); });
  } else if (id == app_menu_zoom_id) {
    with_main_window(app, toggle_maximized);
  } else if (id == app_menu_close_id) {
    with_main_window(app, [](ShellWindow& window) { window.close(); });
  }
}

void open_settings_screen(ApplicationHandle& app) {
  set_shell_view(app, ShellView::settings);
  restore_native_frontend(app);
}

void start_update_check_from_menu(ApplicationHandle& app) {
  const auto tray = get_tray_controller_state(app);
  const auto workers = get_tray_workers_state(app);
  // While an update session is shown or runs, the click only brings the window forward.
  if (!tray || !workers || !workers->start_thread || !workers->update_check || update_session_in_use(app) ||
      !tray->claim_tray_update()) {
    restore_native_frontend(app);
    return;
  }
  // From here every road gives the flag back when the claim goes.
  TrayUpdateClaim claim(app, tray);
  TrayMenuItemHandle& item = *tray->items().core_update;
  set_menu_item_enabled(app, item, false);
  set_menu_item_text(app, item, checking_text);
  restore_native_frontend(app);
  workers->start_thread([&app, check = workers->update_check, claim = std::move(claim)]() mutable {
    run_tray_update_worker(app, *check, std::move(claim));
  });
}

void run_tray_update_worker(ApplicationHandle& app, TrayUpdateCheck& check, TrayUpdateClaim claim) {
  // A session that began after the click keeps the window; the claim goes with this frame.
  if (update_session_in_use(app)) return;
  if (auto sessions = get_update_session_controller_state(app)) {
    // A session the user abandoned earlier has ended: this check is shown as a session of its own.
    if (!sessions->reopen_when_idle()) return;
    UpdateSessionState session = make_default_update_session();
    session.current_version = resolve_displayed_core_version(app);
    session.channel = std::string(check.select_core_update_channel(session.current_version) ? stable_channel
                                                                                            : alpha_channel);
    session.phase = UpdateSessionPhase::preparing;
    session.percent = preparing_percent;
    session.title = std::string(preparing_title);
    session.detail = std::string(preparing_detail);
    publish_update_session(*sessions, app, std::move(session));
  }
  check.run_tray_update_check(app, std::move(claim));
}

}  // namespace tavren
