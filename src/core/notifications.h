#pragma once

// Desktop notifications: sending one, the waiter that turns the user's answer into the "Open
// inbox" callback, the limit on live waiters, and whether the system lets the application's
// notifications through. The system's notification service sits behind `NotificationFacility`;
// the shell provides the real one, tests a scripted one.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavren {

class ApplicationHandle;
struct ApplicationConfiguration;

// Whether the system shows the application's notifications. Wire names, in this order:
// "granted", "denied", "not_requested", "unknown", "unavailable".
enum class NotificationPermission { granted, denied, not_requested, unknown, unavailable };

std::string_view notification_permission_name(NotificationPermission permission);

// What the notification service says when it is asked about the application.
enum class NotificationServiceAnswer {
  allows,       // the service answers and shows the application's notifications
  blocks,       // the service answers and keeps the application's notifications back (user or policy)
  not_offered,  // the platform can never show this application's notifications (its installation
                // rules them out), whatever runs now
  unreadable,   // the service could not be asked (no bus, no service running), or its answer
                // cannot be read
};

// allows: "granted"; blocks: "denied"; not_offered: "unavailable"; unreadable: "unknown".
NotificationPermission permission_of_service_answer(NotificationServiceAnswer answer);

struct NotificationAction {
  std::string id;
  std::string label;
};

// One notification as it is handed to the system.
struct DesktopNotification {
  std::string application_name;  // the product name
  std::string application_id;    // the application identifier
  std::string title;
  std::string body;              // plain text
  std::optional<NotificationAction> action;
};

// The one answer a notification gets.
struct NotificationResponse {
  enum class Kind {
    activated,  // the notification itself (no action id) or one of its actions was chosen
    dismissed,  // closed, expired or removed without a choice
    failed,     // the service reported a failure for this notification
  };
  Kind kind = Kind::failed;
  std::optional<std::string> action_id;  // with `activated`: the chosen action; none for a click on the notification

  bool operator==(const NotificationResponse&) const = default;
};

namespace detail {
struct NotificationResponseState;
}

// The sending end of a notification's response channel, held by the facility. The first
// response counts; later ones are dropped. Destroying it unanswered closes the channel, which
// ends the waiter without a response.
class NotificationResponder {
 public:
  NotificationResponder(NotificationResponder&&) noexcept;
  NotificationResponder& operator=(NotificationResponder&&) noexcept;
  NotificationResponder(const NotificationResponder&) = delete;
  NotificationResponder& operator=(const NotificationResponder&) = delete;
  ~NotificationResponder();

  // True when this was the channel's first response.
  bool respond(NotificationResponse response);

 private:
  friend std::pair<NotificationResponder, class NotificationResponseReceiver> make_notification_response_channel();
  explicit NotificationResponder(std::shared_ptr<detail::NotificationResponseState> state);
  void close();
  std::shared_ptr<detail::NotificationResponseState> state_;
};

// The receiving end, held by the waiter.
class NotificationResponseReceiver {
 public:
  NotificationResponseReceiver(NotificationResponseReceiver&&) noexcept = default;
  NotificationResponseReceiver& operator=(NotificationResponseReceiver&&) noexcept = default;
  NotificationResponseReceiver(const NotificationResponseReceiver&) = delete;
  NotificationResponseReceiver& operator=(const NotificationResponseReceiver&) = delete;
  ~NotificationResponseReceiver() = default;

  // Blocks until the response arrives (it) or the responder is gone without one (none). No time
  // limit of its own.
  std::optional<NotificationResponse> wait();

 private:
  friend std::pair<NotificationResponder, NotificationResponseReceiver> make_notification_response_channel();
  explicit NotificationResponseReceiver(std::shared_ptr<detail::NotificationResponseState> state);
  std::shared_ptr<detail::NotificationResponseState> state_;
};

std::pair<NotificationResponder, NotificationResponseReceiver> make_notification_response_channel();

// The system's notification service.
class NotificationFacility {
 public:
  virtual ~NotificationFacility() = default;

  // Puts the notification on screen. With a responder (given exactly when the notification has an
  // action) the facility keeps it and answers it once the notification gets its response; it
  // drops it unanswered when it can no longer learn that response (the service or the bus went
  // away). An error is a detail for developers; callers show their own text. Blocking, any thread.
  virtual std::expected<void, std::string> show(const DesktopNotification& notification,
                                                std::optional<NotificationResponder> responder) = 0;

  // Asks the service about the application's notifications. Blocking, any thread.
  virtual NotificationServiceAnswer ask_service(std::string_view application_id) = 0;
};

// One taken place among the live action waiters; gives it back when destroyed.
class NotificationActionSlot;

// The count of live action waiters, at most `limit`.
class NotificationActionSlots {
 public:
  static constexpr unsigned default_limit = 16;

  constexpr explicit NotificationActionSlots(unsigned limit = default_limit) : limit_(limit) {}
  NotificationActionSlots(const NotificationActionSlots&) = delete;
  NotificationActionSlots& operator=(const NotificationActionSlots&) = delete;

  // A place, or none when `limit` waiters are live.
  std::optional<NotificationActionSlot> try_take();
  unsigned live() const { return live_.load(); }

 private:
  friend class NotificationActionSlot;
  void release() { live_.fetch_sub(1); }

  const unsigned limit_;
  std::atomic<unsigned> live_{0};
};

class NotificationActionSlot {
 public:
  NotificationActionSlot(NotificationActionSlot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
  NotificationActionSlot& operator=(NotificationActionSlot&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
    }
    return *this;
  }
  NotificationActionSlot(const NotificationActionSlot&) = delete;
  NotificationActionSlot& operator=(const NotificationActionSlot&) = delete;
  ~NotificationActionSlot() { release(); }

 private:
  friend class NotificationActionSlots;
  explicit NotificationActionSlot(NotificationActionSlots* slots) : slots_(slots) {}
  void release() {
    if (slots_ != nullptr) std::exchange(slots_, nullptr)->release();
  }
  NotificationActionSlots* slots_;
};

// The process-wide count of live action waiters (limit 16).
NotificationActionSlots& notification_action_slots();

// The caller's "Open inbox" callback; shared between the sender and the waiter.
using NotificationCallback = std::function<void()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Starts `body` on a new thread of that name; false (and `body` destroyed unrun) when no thread
// could be started.
using NotificationThreadStarter = std::function<bool(std::string_view name, std::move_only_function<void()> body)>;

// What a notification with the inbox action shares with its waiter.
struct NotificationActionState {
  std::chrono::steady_clock::time_point deadline;  // sending time + 300 s
  std::shared_ptr<const NotificationCallback> callback;
  std::atomic<bool> fired{false};
};

// Where and how a notification is sent.
struct NotificationSender {
  NotificationFacility* facility = nullptr;  // none: every notification is refused
  NotificationActionSlots* action_slots = &notification_action_slots();
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  NotificationThreadStarter start_thread;  // empty: a detached thread of the standard library
};

// Sends one notification under the configuration's product name and identifier. With a callback
// it carries the action "Open inbox" ("tavren-inbox"), and a waiter thread
// "tavren-notification-action" runs the callback (at most once) when the notification or that
// action is chosen within 300 s. Nothing on success, else one of the user texts
// "Notification actions are busy. Open the inbox from the tray." (16 waiters live, nothing shown),
// "The notification could not be sent. Check your system notification settings.",
// "The notification action is unavailable. Open the inbox from the tray." (shown, no waiter).
// Blocks while the notification is handed over; call it on a worker.
std::expected<void, std::string> send_desktop_notification(const NotificationSender& sender,
                                                           const ApplicationConfiguration& configuration,
                                                           std::string_view title, std::string_view body,
                                                           NotificationCallback on_inbox = {});
// The same through the application's notification facility, the process-wide slots and the
// monotonic clock.
std::expected<void, std::string> send_desktop_notification(const ApplicationHandle& app, std::string_view title,
                                                           std::string_view body, NotificationCallback on_inbox = {});

// The waiter's body: waits for the notification's one response, runs the callback for a click
// on the notification or on "tavren-inbox" while `clock` is before the deadline and the callback
// has not fired, then gives the slot back.
void wait_for_notification_action(NotificationResponseReceiver receiver, std::shared_ptr<NotificationActionState> state,
                                  NotificationActionSlot slot, MonotonicClock clock);

// Whether the system shows the application's notifications; "unavailable" without a facility.
// Never "not_requested". Blocking.
NotificationPermission read_notification_permission(NotificationFacility* facility, std::string_view application_id);
// The same through the application's facility and the configured identifier.
NotificationPermission read_notification_permission(const ApplicationHandle& app);

}  // namespace tavren
