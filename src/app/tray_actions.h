#pragma once

// What the tray icon, the tray menu and the app menu do, dispatched on the event or the item id
// alone; the Qt tray and menus only route their events here. Main thread; everything slow goes
// to a thread of its own.

#include <functional>
#include <optional>
#include <string_view>

namespace tavren {

class ApplicationHandle;
class TrayUpdateCheck;
class TrayUpdateClaim;

// The tray icon's id.
inline constexpr std::string_view tray_icon_id = "orvel-tavren-desktop";

// The tray menu's item ids, in menu order (separators after the summary, the inbox and the update
// item).
inline constexpr std::string_view tray_status_item_id = "status";
inline constexpr std::string_view tray_summary_item_id = "summary";
inline constexpr std::string_view tray_route_home_item_id = "route-home";
inline constexpr std::string_view tray_route_inbox_item_id = "route-inbox";
inline constexpr std::string_view tray_core_update_item_id = "core-update";
inline constexpr std::string_view tray_settings_item_id = "desktop-settings";
inline constexpr std::string_view tray_quit_item_id = "quit";

// The app menu's item ids (its standard items have none).
inline constexpr std::string_view app_menu_settings_id = "app-menu-settings";
inline constexpr std::string_view app_menu_check_updates_id = "app-menu-check-updates";
inline constexpr std::string_view app_menu_minimize_id = "app-menu-minimize";
inline constexpr std::string_view app_menu_zoom_id = "app-menu-zoom";
inline constexpr std::string_view app_menu_close_id = "app-menu-close";

// What happened at the tray icon.
enum class TrayIconEvent {
  left_click,    // the left button went up after a click on the icon
  left_press,    // the left button went down
  right_click,
  middle_click,
  double_click,
  hover,         // the pointer entered, moved over or left the icon
};

// Ends the application through the framework with the exit code.
using ApplicationExit = std::function<void(int exit_code)>;

// A left click brings the main window forward; every other event is ignored.
void handle_tray_icon_event(ApplicationHandle& app, TrayIconEvent event);
// "quit" ends the application with code 0; "route-home" and "route-inbox" open the dashboard
// route; "core-update" starts the update check; "desktop-settings" shows the settings screen;
// any other id does nothing.
void handle_tray_menu_event(ApplicationHandle& app, std::string_view id, const ApplicationExit& exit);
// The app menu: settings, update check, minimize, zoom (maximize or restore), close (through the
// window's close handler); any other id does nothing. Without a main window the window items do
// nothing.
void handle_app_menu_event(ApplicationHandle& app, std::string_view id);

// The settings screen of the native front end, in the window.
void open_settings_screen(ApplicationHandle& app);

// Sets the tray-update-running flag; when it was set already, or an update session is shown or
// runs (its busy flag set, or its phase preparing, awaiting proof or updating), only brings the
// native front end forward and leaves the session as it is. Otherwise the update item shows "Checking for updates…" (disabled), the native front
// end comes forward and the worker starts (a failure to start it ends the process). Without a
// tray there is no flag to hold: only the native front end comes forward.
void start_update_check_from_menu(ApplicationHandle& app);

// The worker: unless an update session began meanwhile (then it only gives the claim back),
// publishes the "preparing" session, shown also after a session the user abandoned (the displayed Core version and its channel are
// worked out here, off the main thread), then hands over to the check, which owns the claim.
void run_tray_update_worker(ApplicationHandle& app, TrayUpdateCheck& check, TrayUpdateClaim claim);

}  // namespace tavren
