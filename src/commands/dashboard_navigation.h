#pragma once

// The front end hands the main window to the Core's local dashboard.

#include <string_view>

#include "commands/command_definition.h"
#include "commands/command_result.h"

namespace tavren {

class ApplicationHandle;
class NavigationController;

// Runs on the main thread. Refuses while an update session is on screen, accepts only the
// canonical authenticated loopback session address, hands the window to it one navigation at a
// time (or only brings the window forward when it already shows or still loads that dashboard;
// or leaves the window alone when it is on its way back to the application's page, where the user
// sent it after the page had asked), switches the shell view to startup and records every outcome
// as a "dashboard_navigation" diagnostic event.
// Never attaches a snapshot; no text of the answer or the event carries the address.
CommandResult desktop_navigate_to_dashboard(ApplicationHandle& app, NavigationController& navigation,
                                            std::string_view url);

// desktop_navigate_to_dashboard.
std::span<const CommandDefinition> dashboard_navigation_commands();

}  // namespace tavren
