#pragma once

// The app menu over Qt: the main window's menu bar with the submenus "Orvel Tavren", "Edit" and
// "Window". Items with an id go to handle_app_menu_event; the standard items (About, Quit and the
// editing actions) act by themselves. Main thread only.

#include <expected>
#include <string>

#include "app/tray_actions.h"

namespace tavren {

class ApplicationHandle;
class MainWindow;
struct ApplicationContext;

// Installs the menu bar in the window; the error text when there is no window.
std::expected<void, std::string> install_app_menu(ApplicationHandle& app, MainWindow* window,
                                                  const ApplicationContext& context, ApplicationExit exit);

}  // namespace tavren
