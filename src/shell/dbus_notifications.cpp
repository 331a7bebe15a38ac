/*
 * Shows desktop notifications over D-Bus and routes the service's later signals back to the
 * responder of the notification they belong to. show() calls Notify on the caller's thread, then
 * registers the responder under the service's unique bus name and the returned id. The receiver
 * gets the signals on its own thread and hands them to the same waiter table, whose mutex joins
 * the two sides. A signal may overtake the registration, so the table also keeps early responses,
 * and add() looks there first.
 */
#include "shell/dbus_notifications.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusServiceWatcher>

namespace tavren {
namespace {

constexpr char service_name[] = "org.freedesktop.Notifications";
constexpr char service_path[] = "/org/freedesktop/Notifications";
constexpr char service_interface[] = "org.freedesktop.Notifications";
constexpr char notify_method[] = "Notify";
constexpr char capabilities_method[] = "GetCapabilities";
constexpr char server_information_method[] = "GetServerInformation";
constexpr char action_invoked_signal[] = "ActionInvoked";
constexpr char notification_closed_signal[] = "NotificationClosed";
constexpr char default_action_key[] = "default";
constexpr char desktop_entry_hint[] = "desktop-entry";
constexpr char body_markup_capability[] = "body-markup";
constexpr int server_default_expiry = -1;

constexpr char bus_service[] = "org.freedesktop.DBus";
constexpr char bus_path[] = "/org/freedesktop/DBus";
constexpr char bus_interface[] = "org.freedesktop.DBus";
constexpr char name_has_owner_method[] = "NameHasOwner";
// What the bus library reports to its own connection when the bus goes away.
constexpr char local_path[] = "/org/freedesktop/DBus/Local";
constexpr char local_interface[] = "org.freedesktop.DBus.Local";
constexpr char disconnected_signal[] = "Disconnected";

constexpr char not_connected_detail[] = "The D-Bus session bus is not connected.";
constexpr char malformed_reply_detail[] = "The notification service gave a malformed reply.";

// Responses that came before the notification's id was registered; a few suffice, since they can
// only overtake the registration by the moment between the Notify reply and the registration.
constexpr std::size_t max_early_responses = 64;

template <class T>
bool holds(const QVariant& value) {
  // Compares the exact type and converts nothing: a signed id does not pass for a quint32, so a
  // reply of the wrong shape is reported as malformed instead of being read as some converted
  // value.
  return value.metaType() == QMetaType::fromType<T>();
}

std::string error_detail(const QDBusMessage& reply) {
  return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

}  // namespace

// The responders of notifications that still wait for their response, by the unique bus name of
// the service instance that showed them and the id it gave.
struct DbusNotificationWaiters {
  using Key = std::pair<QString, quint32>;

  // Answers a waiter at most once, since its entry goes with the response. A dismissal that
  // follows an activation finds no waiter and lands among the early responses.
  void deliver(const QString& server, quint32 id, NotificationResponse response) {
    std::scoped_lock lock(mutex);
    auto found = waiting.find({server, id});
    if (found == waiting.end()) {
      early.emplace_back(Key{server, id}, std::move(response));
      // The oldest goes first: with 64 kept, the 65th pushes out the first. Responses to
      // notifications shown without a responder end up here too and no one claims them, so the
      // list needs this bound.
      if (early.size() > max_early_responses) early.pop_front();
      return;
    }
    // Runs with the mutex held, so a responder must not call back into this table: the mutex is
    // not recursive.
    found->second.respond(std::move(response));
    waiting.erase(found);
  }

  // The search of the early responses and the insertion share one lock. Were it released between
  // them, a response could arrive after the search and before the insertion, and the waiter would
  // miss it.
  void add(const QString& server, quint32 id, NotificationResponder responder) {
    std::scoped_lock lock(mutex);
    if (lost) return;  // nothing can answer it any more; `responder` closes its channel
    for (auto response = early.begin(); response != early.end(); ++response) {
      if (response->first == Key{server, id}) {
        responder.respond(std::move(response->second));
        early.erase(response);
        return;
      }
    }
    // If the same instance gives out an id again, the new responder replaces the old one, which is
    // destroyed unanswered.
    waiting.insert_or_assign(Key{server, id}, std::move(responder));
  }

  // Does nothing when the waiter was answered or dropped in the meantime.
  void remove(const QString& server, quint32 id) {
    std::scoped_lock lock(mutex);
    waiting.erase({server, id});
  }

  // Erasing the entries destroys their responders unanswered. A registration for this server that
  // arrives after the sweep is taken out again by the bus check at the end of show().
  void drop_server(const QString& server) {
    std::scoped_lock lock(mutex);
    std::erase_if(waiting, [&](const auto& entry) { return entry.first.first == server; });
    std::erase_if(early, [&](const auto& entry) { return entry.first.first == server; });
  }

  void drop_all() {
    std::scoped_lock lock(mutex);
    // Set under the same lock as the clearing, so a show() still under way on another thread
    // cannot add a waiter afterwards that nothing would ever drop.
    lost = true;
    waiting.clear();
    early.clear();
  }

  // Guards all the fields below, which the threads calling show() and the receiver's thread share.
  std::mutex mutex;
  bool lost = false;  // the bus connection is gone for good
  std::map<Key, NotificationResponder> waiting;
  std::deque<std::pair<Key, NotificationResponse>> early;
};

// Receives the service's signals on the thread it was created on.
class DbusNotificationReceiver : public QObject, protected QDBusContext {
  Q_OBJECT

 public:
  // The slots run on the thread that constructs this object, which therefore needs an event loop.
  // The watcher is built from connection_, so that member must stay declared before it.
  DbusNotificationReceiver(const QDBusConnection& connection, DbusNotificationWaiters& waiters)
      : connection_(connection),
        waiters_(waiters),
        watcher_(QString::fromLatin1(service_name), connection_, QDBusServiceWatcher::WatchForOwnerChange) {
    // The chain stops at the first subscription that fails, and one failure is enough to give up
    // waiting for responses; notifications can still be shown. The SLOT texts are matched at run
    // time, so they must change together with the slots' parameters.
    bool connected =
        connection_.isConnected() &&
        connection_.connect(QString::fromLatin1(service_name), QString::fromLatin1(service_path),
                            QString::fromLatin1(service_interface), QString::fromLatin1(action_invoked_signal), this,
                            SLOT(action_invoked(uint, QString))) &&
        connection_.connect(QString::fromLatin1(service_name), QString::fromLatin1(service_path),
                            QString::fromLatin1(service_interface), QString::fromLatin1(notification_closed_signal),
                            this, SLOT(notification_closed(uint, uint))) &&
        connection_.connect(QString(), QString::fromLatin1(local_path), QString::fromLatin1(local_interface),
                            QString::fromLatin1(disconnected_signal), this, SLOT(connection_lost()));
    QObject::connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString&, const QString& old_owner, const QString&) {
                       // An empty old owner means the service has just come up and there is
                       // nothing to drop. When one instance replaces another, the old one's
                       // waiters go although the name has an owner again.
                       if (!old_owner.isEmpty()) waiters_.drop_server(old_owner);
                     });
    // Without the signals no response could ever arrive.
    if (!connected) waiters_.drop_all();
  }

 public Q_SLOTS:
  void action_invoked(uint id, const QString& action_key) {
    NotificationResponse response{NotificationResponse::Kind::activated, std::nullopt};
    // The key "default" leaves action_id empty, a plain click; a key such as "open" is passed on
    // as the action id "open".
    if (action_key != QLatin1String(default_action_key)) response.action_id = action_key.toStdString();
    // message() is valid only while a slot runs for a D-Bus signal. Its service() is the sender's
    // unique name, the same form show() registers; the well-known name would match no waiter.
    waiters_.deliver(message().service(), id, std::move(response));
  }

  // The reason is ignored, so an expired notification counts as dismissed just like one the user
  // closed.
  void notification_closed(uint id, uint /*reason*/) {
    waiters_.deliver(message().service(), id, {NotificationResponse::Kind::dismissed, std::nullopt});
  }

  void connection_lost() { waiters_.drop_all(); }

 private:
  QDBusConnection connection_;
  // Owned by the facility, which must keep it alive longer than this object.
  DbusNotificationWaiters& waiters_;
  QDBusServiceWatcher watcher_;
};

DbusNotificationFacility::DbusNotificationFacility() : DbusNotificationFacility(QDBusConnection::sessionBus()) {}

// The table is made before the receiver, which keeps a reference to it and may call drop_all()
// from its own constructor. The member order in the class must keep it so.
DbusNotificationFacility::DbusNotificationFacility(const QDBusConnection& connection,
                                                   std::chrono::milliseconds call_timeout)
    : connection_(connection),
      call_timeout_(call_timeout),
      waiters_(std::make_unique<DbusNotificationWaiters>()),
      receiver_(std::make_unique<DbusNotificationReceiver>(connection_, *waiters_)) {}

DbusNotificationFacility::~DbusNotificationFacility() {
  // The receiver goes first, so that no signal reaches the table while it is being emptied.
  receiver_.reset();
  waiters_->drop_all();
}

namespace {

// Blocks the calling thread until the reply or the time-out. A failure comes back as an error
// message and not as an exception, so callers must check the reply's type before its arguments.
QDBusMessage call_service(const QDBusConnection& connection, const char* method, const QVariantList& arguments,
                          std::chrono::milliseconds timeout) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service_name), QString::fromLatin1(service_path),
                                                     QString::fromLatin1(service_interface), QString::fromLatin1(method));
  call.setArguments(arguments);
  return connection.call(call, QDBus::Block, static_cast<int>(timeout.count()));
}

// False only when the bus says that no one holds the name any more.
bool still_on_the_bus(const QDBusConnection& connection, const QString& unique_name, std::chrono::milliseconds timeout) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(bus_service), QString::fromLatin1(bus_path),
                                                     QString::fromLatin1(bus_interface),
                                                     QString::fromLatin1(name_has_owner_method));
  call << unique_name;
  QDBusMessage reply = connection.call(call, QDBus::Block, static_cast<int>(timeout.count()));
  // A failed or malformed answer counts as still present, so a doubtful check takes no waiter
  // away; the owner-change handler can still drop it later.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 || !holds<bool>(reply.arguments()[0]))
    return true;
  return reply.arguments()[0].toBool();
}

}  // namespace

// Makes up to three blocking calls, each with its own time-out: GetCapabilities, Notify and, with
// a responder, NameHasOwner. At the default of 10 seconds that is 30 seconds at worst. On an error
// return the responder is destroyed unanswered.
std::expected<void, std::string> DbusNotificationFacility::show(const DesktopNotification& notification,
                                                                std::optional<NotificationResponder> responder) {
  if (!connection_.isConnected()) return std::unexpected(std::string(not_connected_detail));

  // Asked anew for each notification, so a service that was replaced since the last one is judged
  // by its own capabilities.
  QDBusMessage capabilities = call_service(connection_, capabilities_method, {}, call_timeout_);
  if (capabilities.type() != QDBusMessage::ReplyMessage) return std::unexpected(error_detail(capabilities));
  if (capabilities.arguments().size() != 1 || !holds<QStringList>(capabilities.arguments()[0]))
    return std::unexpected(std::string(malformed_reply_detail));
  const bool reads_markup = capabilities.arguments()[0].toStringList().contains(QLatin1String(body_markup_capability));

  QString body = QString::fromStdString(notification.body);
  // Unescaped, a body such as "a < b" could be taken for markup; a service that reads none would
  // show the escapes as text, so there the body stays as it is.
  if (reads_markup) body = body.toHtmlEscaped();
  QStringList actions;
  if (notification.action) {
    const QString label = QString::fromStdString(notification.action->label);
    // The list holds pairs of key and label. An action with id "open" and label "Open" gives
    // default, Open, open, Open: a click on the notification reports no action id, the button
    // reports "open".
    actions << QString::fromLatin1(default_action_key) << label << QString::fromStdString(notification.action->id)
            << label;
  }
  QVariantMap hints;
  hints.insert(QString::fromLatin1(desktop_entry_hint), QString::fromStdString(notification.application_id));
  const QVariantList arguments = {
      QString::fromStdString(notification.application_name),
      QVariant::fromValue(quint32{0}),  // replaces no earlier notification
      QString(),                        // no icon of its own
      QString::fromStdString(notification.title),
      body,
      actions,
      hints,
      QVariant::fromValue(qint32{server_default_expiry}),
  };
  QDBusMessage reply = call_service(connection_, notify_method, arguments, call_timeout_);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::unexpected(error_detail(reply));
  if (reply.arguments().size() != 1 || !holds<quint32>(reply.arguments()[0]))
    return std::unexpected(std::string(malformed_reply_detail));
  if (!responder) return {};

  // The instance that showed it is the only one that can answer it. If it left the bus before the
  // registration, the owner-change handler found nothing to drop; drop it here instead.
  const quint32 id = reply.arguments()[0].value<quint32>();
  // The unique name of the instance that replied, even though the call went to the well-known
  // name.
  const QString server = reply.service();
  waiters_->add(server, id, std::move(*responder));
  // The check must come after add(): done before it, the instance could leave between the two and
  // its waiter would stay for good.
  if (!still_on_the_bus(connection_, server, call_timeout_)) waiters_->remove(server, id);
  return {};
}

NotificationServiceAnswer DbusNotificationFacility::ask_service(std::string_view /*application_id*/) {
  // A bus that is gone and a service that is not there (yet) are problems of the moment: the
  // service may come up, the session may get a bus. Neither is a facility that cannot exist.
  if (!connection_.isConnected()) return NotificationServiceAnswer::unreadable;

  // Only the shape of the reply counts here, exactly four strings; their contents are not used.
  QDBusMessage information = call_service(connection_, server_information_method, {}, call_timeout_);
  if (information.type() != QDBusMessage::ReplyMessage) return NotificationServiceAnswer::unreadable;
  const QVariantList fields = information.arguments();
  if (fields.size() != 4 || !std::ranges::all_of(fields, [](const QVariant& field) { return holds<QString>(field); }))
    return NotificationServiceAnswer::unreadable;

  // The same question and check with which show() begins, so a service that cannot answer it is
  // not reported as allowing notifications.
  QDBusMessage capabilities = call_service(connection_, capabilities_method, {}, call_timeout_);
  if (capabilities.type() != QDBusMessage::ReplyMessage) return NotificationServiceAnswer::unreadable;
  if (capabilities.arguments().size() != 1 || !holds<QStringList>(capabilities.arguments()[0]))
    return NotificationServiceAnswer::unreadable;
  return NotificationServiceAnswer::allows;
}

}  // namespace tavren

#include "dbus_notifications.moc"
