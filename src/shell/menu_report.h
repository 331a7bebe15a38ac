#pragma once

// Test builds: with ORVEL_TAVREN_DESKTOP_E2E_MENUS set, every time one of the desktop's menus (the
// tray menu, the app menu's bar and its menus) is shown, a line
// ORVEL_TAVREN_DESKTOP_E2E_MENU=<json> on standard error tells what it shows: the menu's name and,
// per entry in order, its id, its text as the menu holds it, whether it is enabled or a separator,
// and where it is on the screen. End-to-end tests read the running program's menus from it and
// click their entries. Other builds do nothing.

#include <string>

class QMenu;
class QMenuBar;

namespace tavren {

void report_menu_when_shown(QMenu& menu, std::string name);
void report_menu_bar_when_shown(QMenuBar& bar);

}  // namespace tavren
