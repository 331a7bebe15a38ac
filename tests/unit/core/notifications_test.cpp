/*
 * Drives desktop notifications from the send to the inbox callback, with a scripted service in
 * place of the system's. A send with an action takes a slot, shows the notification and starts a
 * waiter thread; the test then answers or drops the kept responder, which ends the waiter and
 * gives the slot back. The fixture supplies a manual clock and a thread starter that can refuse,
 * so deadlines and failed starts need no real delay. Because callbacks and slots are settled on
 * waiter threads, a test joins or polls before it checks them. The closing tests cover a real
 * waiter thread, the response channel alone and the permission words.
 */
#include "core/notifications.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/application_configuration.h"
#include "support/fake_application.h"
#include "support/manual_clock.h"
#include "support/notification_threads.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using Kind = NotificationResponse::Kind;
using testing::ManualClock;

// The tests compare these texts whole with the returned errors, and the concurrent test also uses
// this one to tell a full set of slots from other failures.
const std::string actions_busy = "Notification actions are busy. Open the inbox from the tray.";
const std::string not_sent = "The notification could not be sent. Check your system notification settings.";
const std::string action_unavailable = "The notification action is unavailable. Open the inbox from the tray.";

// A notification service that records what it is shown and keeps each responder until the test
// answers or drops it.
class ScriptedFacility : public NotificationFacility {
 public:
  std::expected<void, std::string> show(const DesktopNotification& notification,
                                        std::optional<NotificationResponder> responder) override {
    std::scoped_lock lock(mutex_);
    // Refusing comes before any recording, so shown() stays empty and the responder passed in is
    // destroyed with the parameter.
    if (refuses) return std::unexpected(std::string("refused by the script"));
    shown_.push_back(notification);
    // An empty optional is stored too when there is no action. Both vectors grow under one lock,
    // so an index names the same notification in each, even with many senders at once.
    responders_.push_back(std::move(responder));
    return {};
  }

  NotificationServiceAnswer ask_service(std::string_view application_id) override {
    std::scoped_lock lock(mutex_);
    // Stored as a string of its own, since the view may not outlive the call.
    asked_for_.emplace_back(application_id);
    return answer;
  }

  // Answers the index-th notification; false when the channel had its response already.
  bool respond(std::size_t index, NotificationResponse response) {
    std::scoped_lock lock(mutex_);
    // An empty entry, from a notification without an action or after drop(), also gives false. An
    // index that was never shown makes at() throw std::out_of_range.
    return responders_.at(index).has_value() && responders_.at(index)->respond(std::move(response));
  }
  // Forgets the index-th responder unanswered, as when the service goes away.
  void drop(std::size_t index) {
    std::scoped_lock lock(mutex_);
    // Only the responder is destroyed; its entry stays, so the indexes of later notifications do
    // not move.
    responders_.at(index).reset();
  }
  bool has_responder(std::size_t index) const {
    std::scoped_lock lock(mutex_);
    return responders_.at(index).has_value();
  }
  // Returns a copy, so a test can look through it without the lock while other threads still send.
  std::vector<DesktopNotification> shown() const {
    std::scoped_lock lock(mutex_);
    return shown_;
  }
  std::vector<std::string> asked_for() const {
    std::scoped_lock lock(mutex_);
    return asked_for_;
  }

  // Tests set this and answer without the lock, so they must do it before another thread can call
  // the facility.
  bool refuses = false;
  NotificationServiceAnswer answer = NotificationServiceAnswer::allows;

 private:
  mutable std::mutex mutex_;
  std::vector<DesktopNotification> shown_;
  std::vector<std::optional<NotificationResponder>> responders_;
  std::vector<std::string> asked_for_;
};

// Joins the sender to a facility, slots, clock and thread starter of its own. Slot counts
// therefore start at zero in each test and do not mix with the shared notification_action_slots().
class NotificationSendTest : public ::testing::Test {
 protected:
  // The sender is filled in the constructor body, when every member exists; waiters_ is declared
  // after sender_ and could not be used in an initialiser of sender_.
  NotificationSendTest() {
    sender_.facility = &facility_;
    sender_.action_slots = &slots_;
    sender_.clock = clock_.reading();
    sender_.start_thread = waiters_.starter();
  }
  // Dropping must come before joining: it ends the waiters of notifications that no one answered,
  // and join_all() waits for those. Dropping an entry that is already empty does nothing.
  ~NotificationSendTest() override {
    for (std::size_t index = 0; index < facility_.shown().size(); ++index) facility_.drop(index);
    waiters_.join_all();
  }

  std::expected<void, std::string> send(std::string_view title = "Orvel Tavren needs a decision",
                                        std::string_view body = "Open Orvel Tavren to review local approvals.",
                                        bool with_action = true) {
    NotificationCallback on_inbox;
    // The callback decides whether there is an action: left empty, the notification is shown
    // without one and takes no slot.
    if (with_action) on_inbox = [this] { ++callbacks_; };
    return send_desktop_notification(sender_, application_configuration(), title, body, on_inbox);
  }

  ScriptedFacility facility_;
  NotificationActionSlots slots_;
  ManualClock clock_;
  NotificationSender sender_;
  // Atomic because waiter threads add to it while the test thread reads it.
  std::atomic<int> callbacks_{0};
  testing::NotificationThreads waiters_;
};

TEST_F(NotificationSendTest, HandsOverProductNameIdentifierTextsAndTheInboxAction) {
  ASSERT_TRUE(send("Orvel Tavren notification test", "Open Orvel Tavren to review local approvals."));
  ASSERT_TRUE(send("Orvel Tavren update ready", "Restart to finish.", false));

  auto shown = facility_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].application_name, "Orvel Tavren");
  EXPECT_EQ(shown[0].application_id, "org.orvel.tavren.desktop");
  EXPECT_EQ(shown[0].title, "Orvel Tavren notification test");
  EXPECT_EQ(shown[0].body, "Open Orvel Tavren to review local approvals.");
  ASSERT_TRUE(shown[0].action.has_value());
  EXPECT_EQ(shown[0].action->id, "tavren-inbox");
  EXPECT_EQ(shown[0].action->label, "Open inbox");
  EXPECT_TRUE(facility_.has_responder(0));

  EXPECT_EQ(shown[1].title, "Orvel Tavren update ready");
  EXPECT_FALSE(shown[1].action.has_value());
  EXPECT_FALSE(facility_.has_responder(1)) << "a notification without an action gets no waiter";

  // Two sends but one thread name and one live slot: the notification without an action uses
  // neither.
  EXPECT_EQ(waiters_.names(), std::vector<std::string>{"tavren-notification-action"});
  EXPECT_EQ(slots_.live(), 1u);
}

TEST_F(NotificationSendTest, TheUsersAnswerOpensTheInboxOnlyWithinFiveMinutes) {
  auto inbox = [] { return NotificationResponse{Kind::activated, "tavren-inbox"}; };
  // An activation without an action id is a click on the notification itself and opens the inbox
  // as the button does.
  auto click = [] { return NotificationResponse{Kind::activated, std::nullopt}; };
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration after;
    std::vector<NotificationResponse> responses;  // none: the service goes away without an answer
    int callbacks;
  };
  // The limit itself is already too late: an answer at 299.999 seconds runs the callback, one at
  // 300 seconds does not. Action ids must match exactly, so a different letter case or an empty id
  // does nothing.
  const std::vector<Case> cases = {
      {"Open inbox after 4 minutes", 4min, {inbox()}, 1},
      {"a click on the notification after 4 minutes", 4min, {click()}, 1},
      {"Open inbox at once", 0s, {inbox()}, 1},
      {"Open inbox just before the deadline", 300s - 1ms, {inbox()}, 1},
      {"Open inbox exactly at the deadline", 300s, {inbox()}, 0},
      {"Open inbox after 6 minutes", 6min, {inbox()}, 0},
      {"a click on the notification after 6 minutes", 6min, {click()}, 0},
      {"dismissed", 1min, {{Kind::dismissed, std::nullopt}}, 0},
      {"a failure of the service", 1min, {{Kind::failed, std::nullopt}}, 0},
      {"an unknown action", 1min, {{Kind::activated, "tavren-settings"}}, 0},
      {"the inbox id in other letter case", 1min, {{Kind::activated, "Tavren-Inbox"}}, 0},
      {"an empty action id", 1min, {{Kind::activated, ""}}, 0},
      {"repeated activations", 1min, {inbox(), inbox(), click(), inbox()}, 1},
      {"a dismissal before an activation", 1min, {{Kind::dismissed, std::nullopt}, inbox()}, 0},
      {"the service goes away without an answer", 1min, {}, 0},
  };
  // Each case sends once, so its index is also the index of its notification in the facility.
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& test = cases[index];
    callbacks_ = 0;
    ASSERT_TRUE(send()) << test.name;
    // The clock moves before the answer and is never set back. The second case is sent at 4
    // minutes and clicked at 8, so it passes only if the five minutes count from its own send.
    clock_.advance(test.after);
    if (test.responses.empty()) facility_.drop(index);
    for (std::size_t answer = 0; answer < test.responses.size(); ++answer) {
      // Only the first respond() may return true. In the case with four activations the other
      // three are turned away, which keeps the callback count at 1.
      EXPECT_EQ(facility_.respond(index, test.responses[answer]), answer == 0)
          << test.name << ": only the first response counts";
    }
    // After the join the waiter has finished, so the callback count and the slot count below are
    // final.
    waiters_.join_all();
    EXPECT_EQ(callbacks_.load(), test.callbacks) << test.name;
    EXPECT_EQ(slots_.live(), 0u) << test.name << ": the waiter's slot is back";
  }
}

TEST_F(NotificationSendTest, SixteenWaitersFillTheSlotsAndAnAnswerFreesOne) {
  for (int index = 0; index < 16; ++index) ASSERT_TRUE(send()) << "notification " << index;
  EXPECT_EQ(slots_.live(), 16u);

  auto busy = send("Seventeenth", "With an action.");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), actions_busy);
  EXPECT_EQ(facility_.shown().size(), 16u) << "the 17th notification with an action is not shown";

  // Needs no slot, so it goes through although all sixteen are taken.
  ASSERT_TRUE(send("Without an action", "Still shown.", false));
  EXPECT_EQ(facility_.shown().size(), 17u);
  EXPECT_EQ(facility_.shown().back().title, "Without an action");

  ASSERT_TRUE(facility_.respond(3, {Kind::dismissed, std::nullopt}));
  // The waiter gives its slot back on its own thread, some time after respond() returns, so this
  // polls for up to five seconds. Joining is no option while the other fifteen waiters have no
  // answer.
  for (auto until = std::chrono::steady_clock::now() + 5s; slots_.live() != 15u && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slots_.live(), 15u) << "the dismissal ends its waiter";
  EXPECT_EQ(callbacks_.load(), 0);

  ASSERT_TRUE(send("After the dismissal", "With an action again."));
  EXPECT_EQ(slots_.live(), 16u);
  EXPECT_EQ(facility_.shown().back().title, "After the dismissal");
}

// Nobody answers during this test, so a slot once taken stays taken and exactly sixteen of the
// forty sends can succeed.
TEST_F(NotificationSendTest, ConcurrentSendersNeverTakeMoreThanSixteenSlots) {
  constexpr int senders = 40;
  std::atomic<int> accepted{0}, busy{0};
  {
    // The jthreads join at the end of this block, so all sends are over before the counts are
    // read.
    std::vector<std::jthread> threads;
    for (int index = 0; index < senders; ++index) {
      threads.emplace_back([&] {
        auto sent = send();
        if (sent) ++accepted;
        else if (sent.error() == actions_busy) ++busy;
      });
    }
  }
  EXPECT_EQ(accepted.load(), 16);
  // Only the busy text is counted, so 16 + 24 = 40 also shows that no send failed for another
  // reason.
  EXPECT_EQ(busy.load(), senders - 16);
  EXPECT_EQ(slots_.live(), 16u);
  EXPECT_EQ(facility_.shown().size(), 16u);
}

// The names and shown counts also fix the order of a send: the thread is requested only after the
// service has accepted the notification. That is why the failed thread start is the one case with
// a notification shown.
TEST_F(NotificationSendTest, FailuresGiveTheirTextAndGiveTheSlotBack) {
  struct Case {
    const char* name;
    bool no_facility;
    bool refuses;
    bool threads_start;
    bool with_action;
    std::string text;
    std::size_t shown;
  };
  const std::vector<Case> cases = {
      {"the service refuses a notification with an action", false, true, true, true, not_sent, 0},
      {"the service refuses a notification without an action", false, true, true, false, not_sent, 0},
      {"no notification service", true, false, true, true, not_sent, 0},
      {"no waiter thread", false, false, false, true, action_unavailable, 1},
  };
  for (const Case& test : cases) {
    // A new facility for each case lets shown() count from zero.
    ScriptedFacility facility;
    facility.refuses = test.refuses;
    sender_.facility = test.no_facility ? nullptr : &facility;
    waiters_.refuse_starts(!test.threads_start);
    waiters_.forget_names();

    auto sent = send("Title", "Body", test.with_action);
    ASSERT_FALSE(sent) << test.name;
    EXPECT_EQ(sent.error(), test.text) << test.name;
    EXPECT_EQ(facility.shown().size(), test.shown) << test.name;
    EXPECT_EQ(slots_.live(), 0u) << test.name;
    if (test.shown == 1) {
      // The starter records the name even when it refuses, so one name here means one attempt, not
      // a running thread.
      EXPECT_EQ(waiters_.names().size(), 1u) << test.name;
      facility.respond(0, {Kind::activated, "tavren-inbox"});
      EXPECT_EQ(callbacks_.load(), 0) << test.name << ": no waiter, no callback";
    } else {
      EXPECT_TRUE(waiters_.names().empty()) << test.name;
    }
    // The local facility ends with this pass of the loop, so the sender must point back to the
    // fixture's. The sixteen sends after the loop go there, where the destructor can drop them.
    sender_.facility = &facility_;
  }

  // The slots were all given back: sixteen fit again.
  waiters_.refuse_starts(false);
  for (int index = 0; index < 16; ++index) ASSERT_TRUE(send()) << "notification " << index;
}

TEST(NotificationSend, ThroughTheApplicationWithARealWaiterThread) {
  class Application : public testing::FakeApplication {
   public:
    NotificationFacility* notification_facility() const override { return &facility; }
    // Mutable because notification_facility() is const but hands out a pointer through which the
    // facility is changed.
    mutable ScriptedFacility facility;
  } app;
  // These slots are shared by the whole process, so the test compares with the count found at the
  // start instead of with zero.
  const unsigned live_before = notification_action_slots().live();

  std::atomic<int> callbacks{0};
  ASSERT_TRUE(send_desktop_notification(app, "Orvel Tavren notification test", "Body", [&] { ++callbacks; }));
  EXPECT_EQ(notification_action_slots().live(), live_before + 1);
  ASSERT_EQ(app.facility.shown().size(), 1u);
  EXPECT_EQ(app.facility.shown()[0].application_id, app.configuration().identifier);

  ASSERT_TRUE(app.facility.respond(0, {Kind::activated, "tavren-inbox"}));
  // Waiting for the slot is enough to check the callback as well, provided the waiter runs the
  // callback before it gives the slot back. It also keeps the captured counter alive until the
  // waiter is done with it.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       notification_action_slots().live() != live_before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(notification_action_slots().live(), live_before);

  testing::FakeApplication without_facility;
  auto refused = send_desktop_notification(without_facility, "Title", "Body");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_sent);
}

TEST(NotificationResponseChannel, KeepsTheFirstResponseAndEndsWhenTheResponderIsGone) {
  auto [responder, receiver] = make_notification_response_channel();
  std::optional<NotificationResponse> received;
  // The receiver moves into the thread's lambda, which is mutable so that wait() can be called on
  // the moved object.
  std::jthread waiter([&, receiver = std::move(receiver)]() mutable { received = receiver.wait(); });
  EXPECT_TRUE(responder.respond({Kind::activated, "tavren-inbox"}));
  EXPECT_FALSE(responder.respond({Kind::dismissed, std::nullopt}));
  // The waiter thread writes received, so it may be read only after this join.
  waiter.join();
  EXPECT_EQ(received, (NotificationResponse{Kind::activated, "tavren-inbox"}));

  auto [dropped, unanswered] = make_notification_response_channel();
  // Starts with a value, so finding it empty later proves that wait() returned no response.
  std::optional<NotificationResponse> nothing{NotificationResponse{}};
  std::jthread second([&, unanswered = std::move(unanswered)]() mutable { nothing = unanswered.wait(); });
  { NotificationResponder gone = std::move(dropped); }
  // Moving the responder into the inner block destroyed it there without an answer. That alone
  // lets wait() return; otherwise this join would hang.
  second.join();
  EXPECT_FALSE(nothing.has_value());
}

TEST(NotificationPermissionRead, MapsTheServicesAnswer) {
  struct Case {
    const char* name;
    std::optional<NotificationServiceAnswer> answer;  // none: no facility
    std::string word;
  };
  const std::vector<Case> cases = {
      {"the service shows the application's notifications", NotificationServiceAnswer::allows, "granted"},
      {"the service blocks them", NotificationServiceAnswer::blocks, "denied"},
      {"the platform rules the notifications out", NotificationServiceAnswer::not_offered, "unavailable"},
      {"no bus or service, or an unreadable answer", NotificationServiceAnswer::unreadable, "unknown"},
      {"no notification facility", std::nullopt, "unavailable"},
  };
  for (const Case& test : cases) {
    class Application : public testing::FakeApplication {
     public:
      NotificationFacility* notification_facility() const override { return facility; }
      NotificationFacility* facility = nullptr;
    } app;
    ScriptedFacility facility;
    // Without an answer the application keeps its null facility, which reads as "unavailable", the
    // same word as for not_offered.
    if (test.answer) {
      facility.answer = *test.answer;
      app.facility = &facility;
    }
    NotificationPermission permission = read_notification_permission(app);
    EXPECT_EQ(notification_permission_name(permission), test.word) << test.name;
    EXPECT_NE(permission, NotificationPermission::not_requested) << test.name;
    if (test.answer) {
      // One entry means the service was asked exactly once, with the application's identifier.
      EXPECT_EQ(facility.asked_for(), std::vector<std::string>{"org.orvel.tavren.desktop"}) << test.name;
    }
  }
}

}  // namespace
}  // namespace tavren
