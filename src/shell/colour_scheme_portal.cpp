/*
 * Asks the desktop's settings portal for the colour scheme, falls back to the user's GTK settings,
 * and merges the result into the web engine's flag variable. A missing bus, a failed call, an
 * empty reply and a value that is no number all end as nullopt, so a source is tried only when the
 * one before it gave nothing. With no preference found the environment stays as it was.
 */
#include "shell/colour_scheme_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/colour_scheme.h"

namespace tavren {
namespace {

constexpr const char* portal_service = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* colour_scheme_key = "color-scheme";
constexpr const char* web_engine_flags_variable = "QTWEBENGINE_CHROMIUM_FLAGS";
// A portal that does not answer in this time is treated as absent.
constexpr int portal_timeout_ms = 1000;

// A variant the portal may have wrapped once more (the older "Read" method does).
QVariant unwrapped(QVariant value) {
  // Takes off one layer a turn: a plain number passes at once, one wrapped twice needs two turns.
  // A value still wrapped would fail the number conversion in read_portal_value.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  return value;
}

std::optional<std::uint32_t> read_portal_value(const char* method) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  auto call = QDBusMessage::createMethodCall(portal_service, portal_path, settings_interface, method);
  call << QString::fromLatin1(appearance_namespace) << QString::fromLatin1(colour_scheme_key);
  const QDBusMessage reply = bus.call(call, QDBus::Block, portal_timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const QVariant value = unwrapped(reply.arguments().constFirst());
  bool ok = false;
  const uint number = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return number;
}

std::optional<ColourScheme> portal_scheme() {
  // "ReadOne" where the portal has it, else the older "Read".
  auto value = read_portal_value("ReadOne");
  // Any failure of the first call leads here, a time-out included, so a silent portal can hold the
  // caller for two deadlines, about 2 seconds.
  if (!value) value = read_portal_value("Read");
  if (!value) return std::nullopt;
  return scheme_of_portal_value(*value);
}

}  // namespace

void apply_desktop_colour_scheme() {
  auto scheme = portal_scheme();
  if (!scheme) scheme = scheme_of_user_gtk_settings();
  if (!scheme) return;
  const char* existing = std::getenv(web_engine_flags_variable);
  // The present flags go in because setenv replaces the whole value; an unset variable counts as
  // no flags.
  const std::string flags = web_engine_flags_with_scheme(existing != nullptr ? existing : "", *scheme);
  ::setenv(web_engine_flags_variable, flags.c_str(), 1);
}

}  // namespace tavren
