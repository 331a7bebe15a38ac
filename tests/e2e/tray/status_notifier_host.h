#pragma once

// A StatusNotifierItem host of the test's own on the session bus: it registers the watcher
// (org.kde.StatusNotifierWatcher) and a host, so that a program's tray icon is exported to it,
// records the items that register, reads their properties and dbusmenu menus, and clicks them as
// a desktop's panel would (Activate, ContextMenu, a menu item's "clicked" event). Its calls are
// answered on the main thread's event loop: run it (testing::wait_until) while waiting.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavren::testing {

class StatusNotifierWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered_items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  QStringList registered_items() const { return items_; }
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  // "bus-name/path" of each item in the order they registered.
  const std::vector<std::pair<QString, QString>>& items() const { return addresses_; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message);
  void RegisterStatusNotifierHost(const QString& service);

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
  std::vector<std::pair<QString, QString>> addresses_;
};

// One entry of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  std::string label;      // as exported, mnemonic marks included
  std::string shown;      // as a host shows it: "__" is "_", a single "_" marks the next character
  bool enabled = true;
  bool separator = false;
  bool visible = true;
};

struct IconPixmap {
  int width = 0, height = 0;
  std::size_t bytes = 0;
};

struct ItemProperties {
  std::string id, title, status, category;
  std::string tooltip_title, tooltip_description;
  std::vector<IconPixmap> icons;
  std::string menu_path;
  bool item_is_menu = false;
};

class StatusNotifierHost {
 public:
  // Takes the watcher's and a host's names on the session bus; false when one is taken.
  bool start();
  const StatusNotifierWatcher& watcher() const { return watcher_; }

  // The first registered item, once there is one.
  bool has_item() const { return !watcher_.items().empty(); }
  std::optional<ItemProperties> properties() const;
  // The menu's top-level entries in order; none when it cannot be read.
  std::optional<std::vector<MenuEntry>> menu() const;
  // The entry whose shown text is `shown`.
  std::optional<MenuEntry> entry(const std::string& shown) const;

  // What a panel does on a left click, a right click, and a chosen menu entry.
  bool activate(int x, int y) const;
  bool context_menu(int x, int y) const;
  bool click(int entry_id) const;

 private:
  QDBusMessage call_item(const QString& interface, const QString& method, const QVariantList& arguments) const;
  QDBusMessage call_menu(const QString& method, const QVariantList& arguments) const;

  StatusNotifierWatcher watcher_;
};

}  // namespace tavren::testing
