// A settings portal for the desktop session of a test: it owns org.freedesktop.portal.Desktop on
// the session bus and answers the appearance "color-scheme" with the number it is given
// (fake-settings-portal <value>), through both "ReadOne" and the older "Read". It prints "ready"
// once the name is owned and runs until it is ended.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <cstdio>
#include <cstdlib>

class FakeSettingsPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  explicit FakeSettingsPortal(uint value) : value_(value) {}

 public Q_SLOTS:
  QDBusVariant ReadOne(const QString& name_space, const QString& key) {
    return QDBusVariant(answer(name_space, key));
  }
  QDBusVariant Read(const QString& name_space, const QString& key) {
    return QDBusVariant(QVariant::fromValue(QDBusVariant(answer(name_space, key))));
  }

 private:
  QVariant answer(const QString& name_space, const QString& key) const {
    if (name_space == "org.freedesktop.appearance" && key == "color-scheme") return QVariant::fromValue(value_);
    return QVariant::fromValue(0u);
  }
  uint value_;
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-settings-portal <color-scheme value>\n");
    return 2;
  }
  FakeSettingsPortal portal(static_cast<uint>(std::strtoul(argv[1], nullptr, 10)));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.portal.Desktop")) {
    std::fprintf(stderr, "fake-settings-portal: cannot own the portal's name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}

#include "fake_settings_portal.moc"
