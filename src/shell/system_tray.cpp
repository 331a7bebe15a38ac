/*
 * Puts an icon with a menu into the desktop's tray and passes what the user does there on to
 * handle_tray_menu_event and handle_tray_icon_event. install_system_tray asks the session bus
 * which escaping menu texts need, builds a SystemTray with that form, and gives the tray and its
 * item handles to a TrayController registered with the application. The initial item texts and
 * those set later through the handles both go through menu_item_text with the form chosen at the
 * start. The event handlers hold the application by reference, so it must outlive the tray.
 */
#include "shell/system_tray.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <utility>

#include "core/application_handle.h"
#include "shell/brand_icon.h"
#include "shell/menu_report.h"

namespace tavren {
namespace {

constexpr std::string_view initial_status_text = "Starting local protection";
constexpr std::string_view initial_summary_text = "Preparing verified Core";
constexpr std::string_view open_text = "Open Orvel Tavren";
constexpr std::string_view review_text = "Review approvals";
constexpr std::string_view check_text = "Check for Updates…";
constexpr std::string_view settings_text = "Settings…";
constexpr std::string_view quit_text = "Quit Orvel Tavren";
constexpr std::string_view initial_tooltip = "Orvel Tavren — Starting local protection";
constexpr std::string_view no_application_text = "The system tray needs the desktop's widget application.";

constexpr const char* watcher_service = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* host_registered_property = "IsStatusNotifierHostRegistered";
// The call blocks its thread, so this bounds how long a silent bus can delay the tray: one second.
constexpr int watcher_call_timeout_ms = 1000;

// The size is passed along because a string_view need not end in a null character.
QString to_qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// One of the menu's items: its action, whose text is always shown as plain text.
class TrayMenuItem final : public TrayMenuItemHandle {
 public:
  TrayMenuItem(QAction* action, MenuTextForm form) : action_(action), form_(form) {}
  // False means that the action went away with its menu and nothing was changed.
  bool set_text(const std::string& text) override {
    if (!action_) return false;
    action_->setText(menu_item_text(text, form_));
    return true;
  }
  bool set_enabled(bool enabled) override {
    if (!action_) return false;
    action_->setEnabled(enabled);
    return true;
  }

 private:
  // The menu owns the action, and a shared handle can outlive the menu. The QPointer turns null
  // when the action is destroyed, which is what both setters test.
  QPointer<QAction> action_;
  MenuTextForm form_;
};

TrayIconEvent icon_event_of(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    // Qt reports a click, not its press: on an XEmbed tray when the button goes down, on a
    // StatusNotifierItem host when the host says the item was activated.
    case QSystemTrayIcon::Trigger: return TrayIconEvent::left_click;
    case QSystemTrayIcon::Context: return TrayIconEvent::right_click;
    case QSystemTrayIcon::DoubleClick: return TrayIconEvent::double_click;
    case QSystemTrayIcon::MiddleClick: return TrayIconEvent::middle_click;
    case QSystemTrayIcon::Unknown: break;
  }
  // Reached for Unknown and for a value outside the enumeration, so an unlisted reason still
  // yields an event.
  return TrayIconEvent::hover;
}

}  // namespace

// Doubles the marks a menu would swallow by adding a copy in front of them. "A & B & C_D" becomes
// "A && B && C_D" for widgets, and "A && B & C__D" for a dbusmenu, where only the first "&" but
// every "_" is doubled. The input must be plain text: a second pass would double the marks again.
QString menu_item_text(std::string_view plain, MenuTextForm form) {
  QString text;
  const QString source = to_qstring(plain);
  text.reserve(source.size() + 8);
  bool ampersand_seen = false;
  for (const QChar character : source) {
    if (character == u'&') {
      // A widget menu reads "&&" as "&". Qt's dbusmenu export turns only the first "&" of a text
      // into "_", which makes "&&" the mnemonic-marked "&" there; later ones stay as they are.
      if (form == MenuTextForm::widget || !ampersand_seen) text += u'&';
      ampersand_seen = true;
    }
    if (form == MenuTextForm::dbus_menu && character == u'_') text += u'_';
    text += character;
  }
  return text;
}

// No bus, no answer in time, an error reply and an empty reply all count as no host, which makes
// install_system_tray choose the widget form.
bool status_notifier_host_available() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(watcher_service, watcher_path, properties_interface, "Get");
  call << QString::fromLatin1(watcher_interface) << QString::fromLatin1(host_registered_property);
  // QDBus::Block waits without running the event loop, so no user event or timer of this thread
  // comes in between.
  const QDBusMessage reply = bus.call(call, QDBus::Block, watcher_call_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Properties.Get wraps the value in a D-Bus variant, hence the two steps of unpacking. A reply
  // of another type unpacks to an invalid QVariant, which reads as false.
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

SystemTray::SystemTray(ApplicationHandle& app, ApplicationExit exit, MenuTextForm form)
    : menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  struct Entry {
    std::string_view id;  // empty: a separator
    std::string_view text;
    bool enabled;
  };
  // The order here is the order on screen. The status and summary entries are disabled because
  // they only show text.
  constexpr Entry entries[] = {
      {tray_status_item_id, initial_status_text, false},
      {tray_summary_item_id, initial_summary_text, false},
      {{}, {}, false},
      {tray_route_home_item_id, open_text, true},
      {tray_route_inbox_item_id, review_text, true},
      {{}, {}, false},
      {tray_core_update_item_id, check_text, true},
      {{}, {}, false},
      {tray_settings_item_id, settings_text, true},
      {tray_quit_item_id, quit_text, true},
  };
  for (const Entry& entry : entries) {
    if (entry.id.empty()) {
      menu_->addSeparator();
      continue;
    }
    // The menu owns the new action, so the bare pointer stays good for as long as the menu lives.
    QAction* action = menu_->addAction(menu_item_text(entry.text, form));
    // The id stays with the action, so an entry can be told by it even after its text has changed.
    action->setData(to_qstring(entry.id));
    action->setEnabled(entry.enabled);
    const std::string id(entry.id);
    // The handler runs long after this loop, so it keeps its own copies of the id and of exit.
    // With the action as context object, the connection ends when the action does.
    QObject::connect(action, &QAction::triggered, action, [&app, exit, id] { handle_tray_menu_event(app, id, exit); });
    // Only four entries are handed out as handles. For home, settings and quit the handle is
    // dropped at the end of the round, while the action stays in the menu.
    auto item = std::make_shared<TrayMenuItem>(action, form);
    if (entry.id == tray_status_item_id) items_.status = item;
    if (entry.id == tray_summary_item_id) items_.summary = item;
    if (entry.id == tray_route_inbox_item_id) items_.route_inbox = item;
    if (entry.id == tray_core_update_item_id) items_.core_update = item;
  }
  report_menu_when_shown(*menu_, "tray");

  icon_->setIcon(QIcon(QPixmap::fromImage(tray_icon_image())));
  icon_->setToolTip(to_qstring(initial_tooltip));
  // A right click opens the menu, a left click does not.
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [&app](QSystemTrayIcon::ActivationReason reason) { handle_tray_icon_event(app, icon_event_of(reason)); });
  // Shown last, so that the icon appears with its image, tooltip, menu and handler in place.
  icon_->show();
}

SystemTray::~SystemTray() {
  // The icon points at the menu without owning it, so the link is cut and the icon destroyed
  // before the menu goes. The actions go with the menu, and item handles still held elsewhere
  // answer false from then on.
  icon_->setContextMenu(nullptr);
  icon_.reset();
  menu_.reset();
}

// The icon lives as long as this object, so there is no lost target to report as there is for the
// items. The text goes in unescaped, since the doubling of marks is for menu items.
bool SystemTray::set_tooltip(const std::string& text) {
  icon_->setToolTip(to_qstring(text));
  return true;
}

std::expected<std::shared_ptr<TrayController>, std::string> install_system_tray(ApplicationHandle& app,
                                                                               ApplicationExit exit) {
  // Widgets such as QMenu need a QApplication. With a plainer application object, or none, the
  // cast gives null and the error returns before a widget is built.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return std::unexpected(std::string(no_application_text));
  }
  // Settled before the tray is built, because the constructor and the item handles keep the form
  // they are given.
  const MenuTextForm form = status_notifier_host_available() ? MenuTextForm::dbus_menu : MenuTextForm::widget;
  auto tray = std::make_shared<SystemTray>(app, std::move(exit), form);
  // Copied out first: the next line moves the tray pointer away, and it is null here afterwards.
  TrayItems items = tray->items();
  auto controller = std::make_shared<TrayController>(std::move(tray), std::move(items));
  app.controllers().manage(controller);
  return controller;
}

}  // namespace tavren
