/*
 * Sends a desktop notification and, when the caller passes a callback, leaves a waiter thread
 * behind that turns the user's answer into a call of it. Sending takes a slot first, then opens a
 * one-shot channel, hands its responder to the facility, and moves the receiver, the slot and the
 * shared action state into the waiter. The two channel ends meet only in a mutex-guarded state,
 * where a response or a close wakes the waiter. Reading the permission is a separate path that
 * maps the service's answer to a permission value.
 */
#include "core/notifications.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "core/application_configuration.h"
#include "core/application_handle.h"

namespace tavren {
namespace {

constexpr std::string_view inbox_action_id = "tavren-inbox";
constexpr std::string_view inbox_action_label = "Open inbox";
constexpr std::string_view action_thread_name = "tavren-notification-action";
constexpr std::chrono::seconds action_window{300};

constexpr std::string_view actions_busy_text = "Notification actions are busy. Open the inbox from the tray.";
constexpr std::string_view not_sent_text =
    "The notification could not be sent. Check your system notification settings.";
constexpr std::string_view action_unavailable_text =
    "The notification action is unavailable. Open the inbox from the tray.";

// Indexed by the numeric value of NotificationPermission, so the order here must follow the order
// of the enumerators.
constexpr std::string_view permission_names[] = {"granted", "denied", "not_requested", "unknown", "unavailable"};

// Process lifetime; trivially destructible, so a waiter that ends during exit still finds it.
constinit NotificationActionSlots process_action_slots{NotificationActionSlots::default_limit};

bool start_detached_thread(std::string_view name, std::move_only_function<void()> body) {
  try {
    std::thread thread(std::move(body));
#if defined(__linux__)
    // The kernel keeps 15 bytes of a thread's name.
    std::string short_name(name.substr(0, 15));
    ::pthread_setname_np(thread.native_handle(), short_name.c_str());
#else
    (void)name;
#endif
    // Destroying a std::thread that is still joinable terminates the process, so the handle must
    // be detached before it leaves scope.
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

DesktopNotification build_notification(const ApplicationConfiguration& configuration, std::string_view title,
                                       std::string_view body, bool with_action) {
  DesktopNotification notification{
      .application_name = configuration.product_name,
      .application_id = configuration.identifier,
      .title = std::string(title),
      .body = std::string(body),
      .action = std::nullopt,
  };
  // An action is attached only when a responder goes along with it; the facility gets both or
  // neither.
  if (with_action) notification.action = NotificationAction{std::string(inbox_action_id), std::string(inbox_action_label)};
  return notification;
}

// A click on the notification itself carries no action id and counts the same as choosing the
// inbox action. Dismissals, failures and other action ids do not.
bool opens_inbox(const NotificationResponse& response) {
  return response.kind == NotificationResponse::Kind::activated &&
         (!response.action_id.has_value() || *response.action_id == inbox_action_id);
}

}  // namespace

namespace detail {

// Owned jointly by both channel ends. The mutex guards the response and the closed flag; the
// response is set at most once and the flag never goes back to false. Both may be set, when a
// responder answers and is then destroyed.
struct NotificationResponseState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<NotificationResponse> response;
  bool closed = false;
};

}  // namespace detail

std::string_view notification_permission_name(NotificationPermission permission) {
  return permission_names[static_cast<std::size_t>(permission)];
}

NotificationPermission permission_of_service_answer(NotificationServiceAnswer answer) {
  switch (answer) {
    case NotificationServiceAnswer::allows:
      return NotificationPermission::granted;
    case NotificationServiceAnswer::blocks:
      return NotificationPermission::denied;
    case NotificationServiceAnswer::not_offered:
      return NotificationPermission::unavailable;
    case NotificationServiceAnswer::unreadable:
      break;
  }
  // Reached for an unreadable answer and for a value outside the enumerators. With no default
  // label above, a compiler that checks enum switches can point out a newly added answer.
  return NotificationPermission::unknown;
}

// --- response channel ----------------------------------------------------------------------------

NotificationResponder::NotificationResponder(std::shared_ptr<detail::NotificationResponseState> state)
    : state_(std::move(state)) {}

// Moving empties the source's pointer, so the source's destructor finds nothing to close and the
// channel stays open for the new owner.
NotificationResponder::NotificationResponder(NotificationResponder&&) noexcept = default;

NotificationResponder& NotificationResponder::operator=(NotificationResponder&& other) noexcept {
  if (this != &other) {
    // The channel held so far must be closed before its pointer is replaced; otherwise a waiter on
    // it would never wake.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

NotificationResponder::~NotificationResponder() { close(); }

bool NotificationResponder::respond(NotificationResponse response) {
  if (!state_) return false;
  {
    std::scoped_lock lock(state_->mutex);
    // Test and store happen under one lock, so of two threads answering at once exactly one gets
    // true.
    if (state_->response.has_value() || state_->closed) return false;
    state_->response = std::move(response);
  }
  state_->changed.notify_all();
  return true;
}

void NotificationResponder::close() {
  if (!state_) return;
  {
    std::scoped_lock lock(state_->mutex);
    // A response already stored stays in place, so answering and then destroying the responder
    // still delivers the answer.
    state_->closed = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

NotificationResponseReceiver::NotificationResponseReceiver(std::shared_ptr<detail::NotificationResponseState> state)
    : state_(std::move(state)) {}

std::optional<NotificationResponse> NotificationResponseReceiver::wait() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
  state_->changed.wait(lock, [this] { return state_->response.has_value() || state_->closed; });
  // A stored response wins over the closed flag; the result is empty only when the channel closed
  // unanswered.
  return state_->response;
}

std::pair<NotificationResponder, NotificationResponseReceiver> make_notification_response_channel() {
  auto state = std::make_shared<detail::NotificationResponseState>();
  return {NotificationResponder(state), NotificationResponseReceiver(state)};
}

// --- slots ---------------------------------------------------------------------------------------

std::optional<NotificationActionSlot> NotificationActionSlots::try_take() {
  unsigned live = live_.load();
  do {
    if (live >= limit_) return std::nullopt;
  } while (!live_.compare_exchange_weak(live, live + 1));
  return NotificationActionSlot(this);
}

NotificationActionSlots& notification_action_slots() { return process_action_slots; }

// --- sending and waiting -------------------------------------------------------------------------

std::expected<void, std::string> send_desktop_notification(const NotificationSender& sender,
                                                           const ApplicationConfiguration& configuration,
                                                           std::string_view title, std::string_view body,
                                                           NotificationCallback on_inbox) {
  // Read before on_inbox is moved from below, after which its content can no longer be relied on.
  const bool with_action = static_cast<bool>(on_inbox);
  std::shared_ptr<NotificationActionState> state;
  std::optional<NotificationActionSlot> slot;
  if (with_action) {
    state = std::make_shared<NotificationActionState>();
    // The window starts before the notification is shown, so time spent blocked in show() counts
    // against the 300 seconds.
    state->deadline = sender.clock() + action_window;
    state->callback = std::make_shared<const NotificationCallback>(std::move(on_inbox));
    // Taken before anything reaches the facility, so a busy refusal leaves nothing on the screen.
    slot = sender.action_slots->try_take();
    if (!slot) return std::unexpected(std::string(actions_busy_text));
  }

  DesktopNotification notification = build_notification(configuration, title, body, with_action);
  std::optional<NotificationResponder> responder;
  std::optional<NotificationResponseReceiver> receiver;
  if (with_action) {
    auto [sending_end, receiving_end] = make_notification_response_channel();
    responder.emplace(std::move(sending_end));
    receiver.emplace(std::move(receiving_end));
  }

  // A refusal drops `slot` with everything else.
  if (sender.facility == nullptr) return std::unexpected(std::string(not_sent_text));
  if (!sender.facility->show(notification, std::move(responder))) return std::unexpected(std::string(not_sent_text));
  if (!with_action) return {};

  // The receiver and the slot are move-only, which makes this closure move-only too and is why the
  // starter takes a std::move_only_function. The clock is copied because the waiter may outlive
  // the sender.
  auto waiter = [receiver = std::move(*receiver), state = std::move(state), slot = std::move(*slot),
                 clock = sender.clock]() mutable {
    wait_for_notification_action(std::move(receiver), std::move(state), std::move(slot), std::move(clock));
  };
  // The starter destroys an unrun body, and the slot inside it with it.
  bool started = sender.start_thread ? sender.start_thread(action_thread_name, std::move(waiter))
                                     : start_detached_thread(action_thread_name, std::move(waiter));
  // The notification is already on the screen here; only the waiter that would have acted on a
  // click is absent.
  if (!started) return std::unexpected(std::string(action_unavailable_text));
  return {};
}

std::expected<void, std::string> send_desktop_notification(const ApplicationHandle& app, std::string_view title,
                                                           std::string_view body, NotificationCallback on_inbox) {
  NotificationSender sender;
  sender.facility = app.notification_facility();
  return send_desktop_notification(sender, app.configuration(), title, body, std::move(on_inbox));
}

void wait_for_notification_action(NotificationResponseReceiver receiver, std::shared_ptr<NotificationActionState> state,
                                  NotificationActionSlot slot, MonotonicClock clock) {
  std::optional<NotificationResponse> response = receiver.wait();
  // The deadline is tested when the answer arrives and does not cut the wait short, so a waiter
  // can hold its slot for longer than 300 seconds. Sent at second 100, a click at 399 runs the
  // callback and one at 400 does not. The exchange comes last so that a late or dismissed answer
  // leaves `fired` unset.
  if (response && opens_inbox(*response) && clock() < state->deadline && !state->fired.exchange(true)) {
    // Runs on the waiter's thread, not the sender's, so the callback must cope with that and let
    // no exception escape.
    if (state->callback && *state->callback) (*state->callback)();
  }
  // The slot goes back when this returns.
  (void)slot;
}

// --- permission ----------------------------------------------------------------------------------

NotificationPermission read_notification_permission(NotificationFacility* facility, std::string_view application_id) {
  // Having no facility reads as "unavailable", whereas a facility that cannot reach its service
  // reads as "unknown".
  if (facility == nullptr) return NotificationPermission::unavailable;
  return permission_of_service_answer(facility->ask_service(application_id));
}

NotificationPermission read_notification_permission(const ApplicationHandle& app) {
  return read_notification_permission(app.notification_facility(), app.configuration().identifier);
}

}  // namespace tavren
