#pragma once

// The tray over Qt: the icon (QSystemTrayIcon, docked in an XEmbed system tray or exported as a
// StatusNotifierItem, whichever the desktop offers) and its menu (QMenu, exported over D-Bus as a
// dbusmenu for a StatusNotifierItem host). It only routes: a chosen item goes by its id to
// handle_tray_menu_event, an icon event to handle_tray_icon_event. Main thread only.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/tray_actions.h"
#include "app/tray_controller.h"

namespace tavren {

class ApplicationHandle;

// How a menu shows an item's text: a menu of widgets reads "&" as a mnemonic; a dbusmenu label,
// as Qt exports it, reads "_" as one too (Qt turns the first "&" into "_").
enum class MenuTextForm { widget, dbus_menu };

// The text that shows `plain` exactly as it is in a menu of that form.
QString menu_item_text(std::string_view plain, MenuTextForm form);

// Whether a StatusNotifierItem host runs on the session bus, as Qt decides when it builds a tray
// icon (asked once, with a short time-out).
bool status_notifier_host_available();

// The tray icon, its menu and the four items whose texts change. Owns the Qt objects: the icon
// leaves the tray when this goes.
class SystemTray final : public TrayIconHandle {
 public:
  // Builds the menu's ten entries in order and the icon with its tooltip, image, menu and event
  // handlers, and shows it.
  SystemTray(ApplicationHandle& app, ApplicationExit exit, MenuTextForm form);
  ~SystemTray() override;

  bool set_tooltip(const std::string& text) override;
  TrayItems items() const { return items_; }

  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  TrayItems items_;
};

// The tray as setup installs it: the tray, its TrayController registered with the application.
// The error text when Qt cannot build a tray icon at all.
std::expected<std::shared_ptr<TrayController>, std::string> install_system_tray(ApplicationHandle& app,
                                                                               ApplicationExit exit);

}  // namespace tavren
