/*
 * Plays the panel's side of the tray protocol on the session bus. The watcher object takes
 * registrations and keeps each item's address; the host then calls the first registered item with
 * blocking D-Bus calls and decodes the replies into plain structs. start() comes first, and until
 * an item has registered the reading methods give nullopt and the clicking ones false. Menu calls
 * depend on the item's properties, because the menu's object path is read from there.
 */
#include "status_notifier_host.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>

namespace tavren::testing {
namespace {

constexpr const char* watcher_service = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
// Limits each single call, not a whole operation: menu() can make four calls (GetAll before
// AboutToShow and again before GetLayout), so it may block for close to 20 s.
constexpr int call_timeout_ms = 5000;

// dbusmenu's mnemonic marks read the way a panel reads them.
std::string shown_label(const QString& label) {
  QString shown;
  for (qsizetype index = 0; index < label.size(); ++index) {
    if (label[index] == u'_') {
      // Steps onto the second underscore, which is then appended: "a__b" gives "a_b". A lone one
      // is dropped, so "_Quit" gives "Quit", and so is one at the very end.
      if (index + 1 < label.size() && label[index + 1] == u'_') ++index;
      else continue;
    }
    shown += label[index];
  }
  return shown.toStdString();
}

// A (ia{sv}av) menu layout node: its entry, and the entries of its children.
MenuEntry read_entry(const QDBusArgument& argument, std::vector<MenuEntry>* children) {
  // Only the root is read with a `children` list. Nested calls pass null, so entries of submenus
  // are decoded but not kept.
  MenuEntry entry;
  QVariantMap properties;
  argument.beginStructure();
  argument >> entry.id >> properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    // Taken from the stream even when `children` is null, since the loop ends only when the array
    // is used up.
    argument >> child;
    if (children != nullptr) children->push_back(read_entry(child.variant().value<QDBusArgument>(), nullptr));
  }
  argument.endArray();
  argument.endStructure();
  const QString label = properties.value("label").toString();
  entry.label = label.toStdString();
  entry.shown = shown_label(label);
  // dbusmenu leaves out properties that have their default value, so a missing "enabled" or
  // "visible" means true.
  entry.enabled = properties.value("enabled", true).toBool();
  entry.visible = properties.value("visible", true).toBool();
  entry.separator = properties.value("type").toString() == "separator";
  return entry;
}

}  // namespace

// QtDBus supplies `message` itself; it is not an argument on the bus. Its sender completes a bare
// path: "/Item" from ":1.42" is stored as (":1.42", "/Item") and listed as ":1.42/Item".
void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
  // An item gives its bus name or its object path; the other part is the default.
  const bool path_given = service.startsWith('/');
  const QString name = path_given ? message.service() : service;
  const QString path = path_given ? service : QStringLiteral("/StatusNotifierItem");
  // Both lists grow together, so an index means the same item in each, and they grow before the
  // signal so that a receiver reading the property finds the new item.
  items_ << name + path;
  addresses_.emplace_back(name, path);
  Q_EMIT StatusNotifierItemRegistered(name + path);
}

void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) { Q_EMIT StatusNotifierHostRegistered(); }

bool StatusNotifierHost::start() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // The object is exported before the name is claimed, so a program that reacts to the name
  // appearing can already call it.
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher_,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties)) {
    return false;
  }
  if (!bus.registerService(watcher_service)) return false;
  return bus.registerService(QString("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid()));
}

QDBusMessage StatusNotifierHost::call_item(const QString& interface, const QString& method,
                                           const QVariantList& arguments) const {
  // Needs a registered item, as front() on an empty list is undefined; callers check has_item()
  // first.
  const auto& [name, path] = watcher_.items().front();
  QDBusMessage call = QDBusMessage::createMethodCall(name, path, interface, method);
  call.setArguments(arguments);
  return QDBusConnection::sessionBus().call(call, QDBus::Block, call_timeout_ms);
}

QDBusMessage StatusNotifierHost::call_menu(const QString& method, const QVariantList& arguments) const {
  const auto properties = this->properties();
  // A default message has the type InvalidMessage, so callers testing for ReplyMessage take it as
  // a failed call. click() relies on this when there is no item.
  if (!properties) return {};
  QDBusMessage call = QDBusMessage::createMethodCall(watcher_.items().front().first,
                                                     QString::fromStdString(properties->menu_path), menu_interface, method);
  call.setArguments(arguments);
  return QDBusConnection::sessionBus().call(call, QDBus::Block, call_timeout_ms);
}

std::optional<ItemProperties> StatusNotifierHost::properties() const {
  if (!has_item()) return std::nullopt;
  const QDBusMessage reply = call_item(properties_interface, "GetAll", {QString(item_interface)});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const QVariantMap all = qdbus_cast<QVariantMap>(reply.arguments().first());
  ItemProperties item;
  item.id = all.value("Id").toString().toStdString();
  item.title = all.value("Title").toString().toStdString();
  item.status = all.value("Status").toString().toStdString();
  item.category = all.value("Category").toString().toStdString();
  item.menu_path = all.value("Menu").value<QDBusObjectPath>().path().toStdString();
  item.item_is_menu = all.value("ItemIsMenu").toBool();
  {
    // Const matters here: on a non-const QDBusArgument, beginStructure() picks the overload that
    // writes instead of the one that reads.
    const QDBusArgument pixmaps = all.value("IconPixmap").value<QDBusArgument>();
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
      IconPixmap icon;
      QByteArray bytes;
      pixmaps.beginStructure();
      pixmaps >> icon.width >> icon.height >> bytes;
      pixmaps.endStructure();
      icon.bytes = static_cast<std::size_t>(bytes.size());
      item.icons.push_back(icon);
    }
    pixmaps.endArray();
  }
  {
    const QDBusArgument tooltip = all.value("ToolTip").value<QDBusArgument>();
    QString icon_name, title, description;
    tooltip.beginStructure();
    // Fields come off in the order of the signature (sa(iiay)ss); the icon name and pixmaps are
    // read and dropped on the way to the two texts.
    tooltip >> icon_name;
    tooltip.beginArray();
    while (!tooltip.atEnd()) {
      int width = 0, height = 0;
      QByteArray bytes;
      tooltip.beginStructure();
      tooltip >> width >> height >> bytes;
      tooltip.endStructure();
    }
    tooltip.endArray();
    tooltip >> title >> description;
    tooltip.endStructure();
    item.tooltip_title = title.toStdString();
    item.tooltip_description = description.toStdString();
  }
  return item;
}

std::optional<std::vector<MenuEntry>> StatusNotifierHost::menu() const {
  if (!has_item()) return std::nullopt;
  // A panel says the menu is about to show before it reads it.
  call_menu("AboutToShow", {0});
  // Parent 0 is the root, depth -1 the whole tree, and an empty name list asks for all properties.
  // The reply holds a revision and then the layout, hence the size of 2 and at(1) below.
  const QDBusMessage reply = call_menu("GetLayout", {0, -1, QStringList()});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return std::nullopt;
  std::vector<MenuEntry> entries;
  read_entry(reply.arguments().at(1).value<QDBusArgument>(), &entries);
  return entries;
}

std::optional<MenuEntry> StatusNotifierHost::entry(const std::string& shown) const {
  const auto entries = menu();
  if (!entries) return std::nullopt;
  // The first match wins, hidden and disabled entries included, so a caller that cares must check
  // those flags.
  for (const auto& entry : *entries) {
    if (entry.shown == shown) return entry;
  }
  return std::nullopt;
}

bool StatusNotifierHost::activate(int x, int y) const {
  return has_item() && call_item(item_interface, "Activate", {x, y}).type() == QDBusMessage::ReplyMessage;
}

bool StatusNotifierHost::context_menu(int x, int y) const {
  return has_item() && call_item(item_interface, "ContextMenu", {x, y}).type() == QDBusMessage::ReplyMessage;
}

bool StatusNotifierHost::click(int entry_id) const {
  // The event's data has the D-Bus type variant; a bare QString would be sent as a string and
  // change the call's signature. The timestamp is unsigned for the same reason.
  const QVariant data = QVariant::fromValue(QDBusVariant(QString()));
  const auto timestamp = static_cast<uint>(QDateTime::currentSecsSinceEpoch());
  return call_menu("Event", {entry_id, QString("clicked"), data, timestamp}).type() == QDBusMessage::ReplyMessage;
}

}  // namespace tavren::testing
