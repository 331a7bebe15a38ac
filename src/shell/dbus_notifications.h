#pragma once

// The application's notification facility on Linux: the desktop notification service
// (org.freedesktop.Notifications) on the D-Bus session bus.

#include <chrono>
#include <memory>

#include <QtDBus/QDBusConnection>

#include "core/notifications.h"

namespace tavren {

class DbusNotificationReceiver;
struct DbusNotificationWaiters;

// Shows notifications through the service's Notify method under the application's name, with the
// identifier as the "desktop-entry" hint and, for a notification with an action, that action and
// the "default" action (a click on the notification itself). Bodies are plain text: they are
// escaped when the service reads markup in bodies.
//
// A notification's response is the service's ActionInvoked signal for its id ("default" counts as
// a click without an action id) or its NotificationClosed signal (a dismissal). Only signals from
// the service instance that showed the notification count. A waiter's responder is dropped
// unanswered when that instance leaves the bus, when the bus connection is lost and when the
// facility is destroyed, so no waiter outlives the service that could answer it.
//
// The permission: the service answering GetServerInformation and GetCapabilities "allows"; every
// problem (no bus connection, no service on the bus, a call that fails or a malformed reply) is
// "unreadable". The service knows no per-application setting, so it never "blocks", and a desktop
// notification service can always be started on a session bus, so it is never "not_offered".
//
// Every D-Bus call is bounded by the call time-out. `show` and `ask_service` block and may run on
// any thread; the facility itself must be created and destroyed on a thread that runs a Qt event
// loop (the main thread), where the service's signals are handled.
class DbusNotificationFacility final : public NotificationFacility {
 public:
  static constexpr std::chrono::milliseconds default_call_timeout{10000};

  // On the session bus.
  DbusNotificationFacility();
  explicit DbusNotificationFacility(const QDBusConnection& connection,
                                    std::chrono::milliseconds call_timeout = default_call_timeout);
  DbusNotificationFacility(const DbusNotificationFacility&) = delete;
  DbusNotificationFacility& operator=(const DbusNotificationFacility&) = delete;
  ~DbusNotificationFacility() override;

  std::expected<void, std::string> show(const DesktopNotification& notification,
                                        std::optional<NotificationResponder> responder) override;
  NotificationServiceAnswer ask_service(std::string_view application_id) override;


 private:
  QDBusConnection connection_;
  std::chrono::milliseconds call_timeout_;
  std::unique_ptr<DbusNotificationWaiters> waiters_;
  std::unique_ptr<DbusNotificationReceiver> receiver_;
};

}  // namespace tavren
