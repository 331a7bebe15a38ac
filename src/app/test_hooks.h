#pragma once

// The ORVEL_TAVREN_DESKTOP_E2E_* test hooks: status lines on standard error that end-to-end tests
// read. Compiled only into builds with TAVREN_TEST_HOOKS; release builds have none of this.

#ifdef TAVREN_TEST_HOOKS

#include <string_view>

namespace tavren {

inline constexpr std::string_view navigation_status_hook = "ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS";
inline constexpr std::string_view navigation_ms_hook = "ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_MS";
inline constexpr std::string_view snapshot_status_hook = "ORVEL_TAVREN_DESKTOP_E2E_SNAPSHOT_STATUS";
inline constexpr std::string_view browser_status_hook = "ORVEL_TAVREN_DESKTOP_E2E_BROWSER_STATUS";
inline constexpr std::string_view update_status_hook = "ORVEL_TAVREN_DESKTOP_E2E_UPDATE_STATUS";
inline constexpr std::string_view tray_update_hook = "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE";
inline constexpr std::string_view repair_status_hook = "ORVEL_TAVREN_DESKTOP_E2E_REPAIR_STATUS";
// Menus: set to have every menu of the desktop reported when shown (the lines are named
// menu_hook).
inline constexpr std::string_view menus_hook = "ORVEL_TAVREN_DESKTOP_E2E_MENUS";
inline constexpr std::string_view menu_hook = "ORVEL_TAVREN_DESKTOP_E2E_MENU";
// The interval of the tray's status refresh in milliseconds, in place of 60 s.
inline constexpr std::string_view status_refresh_ms_hook = "ORVEL_TAVREN_DESKTOP_E2E_STATUS_REFRESH_MS";

// True when the variable is present in this process's environment, also with an empty value.
bool test_hook_enabled(std::string_view variable);

// Writes "NAME=value" and a line feed to standard error in one write, so that lines of several
// threads never mix.
void write_test_hook_line(std::string_view name, std::string_view value);

}  // namespace tavren

#endif  // TAVREN_TEST_HOOKS
