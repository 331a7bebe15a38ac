// The Desktop's own update: the check and its schedule, the tray's install hand-off, the channel
// change, the install gate and worker, over a scripted updater.

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_update_check.h"
#include "app/desktop_update_install.h"
#include "core/preferences.h"
#include "tray_test_support.h"
#include "support/temp_dir.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/pending_switch.h"
#include "updates/desktop_update/state.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using testing::diagnostic_events;
using testing::FakeApplication;
using testing::RecordingNotifications;

using CheckAnswer = std::expected<std::optional<DesktopRelease>, std::string>;

// Builds the release that a feed answer offers. Only the version differs from test to test; the
// scripted updater reads no other field, so the rest just has to be filled.
DesktopRelease release_of(std::string version) {
  return {std::move(version), "", "", "https://127.0.0.1/package.tar.gz", 1000, "signature"};
}

// An updater whose feed answer, download pieces and install outcome the test writes.
class ScriptedUpdater final : public DesktopUpdater {
 public:
  // Three answers are possible: an error is a feed that failed, an empty optional is a check that
  // found nothing newer, and a release is an offer. The default is the middle one, so a test that
  // sets nothing gets "no update".
  CheckAnswer answer = std::optional<DesktopRelease>{};
  // Sizes handed to the progress callback one after another. They are increments, not running
  // totals: the percent test sends 1, 9 and 990 of 1000 and expects 1 % after the second, which
  // only the sum 10 gives.
  std::vector<std::uint64_t> pieces;
  // Passed along with each piece. Empty stands for a download whose size was not announced, for
  // which no percent can be worked out.
  std::optional<std::uint64_t> total;
  // Default-constructed, this is a success, and a success leads on to a restart request. Tests
  // that want the install to end without one set an error here, often just "stop here".
  std::expected<void, std::string> install_result;
  // Runs inside check(), before it answers (to hold a check while the test does something).
  std::function<void()> during_check;
  // Runs on the installing thread once a piece has been reported, so a test can park a download
  // between two pieces while it acts from its own thread.
  std::function<void(std::uint64_t)> after_piece;
  // Makes the install leave by an exception instead of an error result, to show that the caller
  // turns both into the same failure.
  bool install_throws = false;

  // Counts before it runs the hook, so a check that is being held is already included in the
  // number. The answer is copied after the hook returns. Neither the hook nor the answer is
  // guarded by a lock, so set them while no check is running.
  CheckAnswer check() override {
    ++checks;
    if (during_check) during_check();
    return answer;
  }
  // Notes the version first, then reports the pieces, and counts the install only after the last
  // one. A count of 1 therefore means the download is over, not that the caller has dealt with the
  // outcome yet.
  std::expected<void, std::string> download_and_install(const DesktopRelease& release,
                                                        const DesktopDownloadProgress& progress) override {
    installed_version = release.version;
    for (const auto piece : pieces) {
      progress(piece, total);
      if (after_piece) after_piece(piece);
    }
    ++installs;
    if (install_throws) throw std::runtime_error("out of disk");
    return install_result;
  }

  // Atomic because a worker thread counts while the test thread polls.
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
  std::string installed_version;
};

// What the application was at each "desktop-self-update" event.
struct Published {
  DesktopUpdateStatus status;
  UpdateCoordinatorFlags flags;
  bool busy = false;
};

// Records what the production code does to the application as it happens. Events and restart
// requests can arrive from a worker thread, so the records are guarded by one mutex and tests read
// the lists through the copying accessors.
class SelfUpdateApplication final : public FakeApplication {
 public:
  // Takes the snapshot inside the emit call, because the order in which flags are set and released
  // around an event cannot be seen afterwards. Status events are appended, while a session event
  // overwrites the one kept before it. The lock ends before the base class is called, so the base
  // emit never runs under it.
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::scoped_lock lock(record_mutex);
      if (controller && (event == desktop_self_update_event || event == update_session_event)) {
        Published now{controller->read_status(), coordinator ? coordinator->flags() : UpdateCoordinatorFlags{},
                      controller->is_busy()};
        if (event == desktop_self_update_event) {
          published.push_back(std::move(now));
        } else {
          at_session = std::move(now);
        }
      }
      order.push_back(std::string(event));
    }
    return FakeApplication::emit(event, payload);
  }
  // Counts and records the request even when it is refused, so the count is of restarts asked for,
  // not of restarts granted.
  bool restart_application() override {
    {
      std::scoped_lock lock(record_mutex);
      ++restarts;
      order.push_back("restart");
    }
    changed.notify_all();
    return !refuse_restart;
  }
  NotificationFacility* notification_facility() const override { return &notifications; }

  // Returns a copy made under the lock, since a worker may append to the list, and so move its
  // elements, while a test walks through it.
  std::vector<Published> published_copy() const {
    std::scoped_lock lock(record_mutex);
    return published;
  }
  std::vector<std::string> order_copy() const {
    std::scoped_lock lock(record_mutex);
    return order;
  }

  // Set by the fixture to the same objects that the production code uses. Without a controller no
  // snapshot is taken and only the event's name is recorded; without a coordinator the flags read
  // as their defaults.
  std::shared_ptr<DesktopUpdateController> controller;
  std::shared_ptr<UpdateCoordinator> coordinator;
  mutable std::mutex record_mutex;
  std::condition_variable changed;
  std::vector<Published> published;
  std::optional<Published> at_session;  // at the last update session event
  // Names of all events plus "restart", in the order they happened. This is what lets a test
  // compare the position of two different events.
  std::vector<std::string> order;
  int restarts = 0;
  std::atomic<bool> refuse_restart{false};
  mutable RecordingNotifications notifications;
};

// Polls every 2 ms and gives up after 20 seconds with false, so a hang becomes a failed assertion.
// The condition is tested before the first sleep, so one that already holds costs nothing. It runs
// on the calling thread and must take the locks it needs itself.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives each test an application at version 3.0.96 with the real controllers registered and the
// scripted updater behind them. The production code finds its parts through the application, while
// the test keeps its own pointers to the same objects to set them up and inspect them.
class DesktopSelfUpdate : public ::testing::Test {
 protected:
  DesktopSelfUpdate() {
    app.mutable_configuration().version = "3.0.96";
    app.controller = controller;
    app.coordinator = coordinator;
    app.controllers().manage(controller);
    app.controllers().manage(coordinator);
    app.controllers().manage(sessions);
    // Runs the posted work on the spot, so it is finished when the post returns and tests need no
    // wait for it.
    workers->post_blocking = [](TrayWork work) { work(); };
    app.controllers().manage(workers);
    // Hands out the same updater each time, so its counters add up over all the checks and
    // installs of a test. The settings are noted before the failure is looked at, and under a
    // lock, because an install builds its updater on a worker thread. The function captures the
    // fixture, so it must not be called once the fixture is gone.
    app.controllers().manage(std::make_shared<DesktopUpdaterSource>(
        DesktopUpdaterSource{[this](const DesktopUpdaterSettings& settings) -> std::expected<std::shared_ptr<DesktopUpdater>, std::string> {
          {
            std::scoped_lock lock(settings_mutex);
            built_with.push_back(settings);
          }
          if (build_failure) return std::unexpected(*build_failure);
          return updater;
        }}));
  }
  // The wait needs both the install claim and the busy flag to be free. A test that takes either
  // by hand, or ends with it still held, has to release it, or its teardown takes the full 20
  // seconds.
  ~DesktopSelfUpdate() override {
    // A worker thread that is still running holds the controller; let it end first.
    wait_until([this] { return !coordinator->flags().desktop_install_active && !controller->is_busy(); });
  }

  // Changes the phase and the latest version and keeps every other field as it was. Leaving out
  // the version clears it. The status is stored without an event, so this call adds nothing to the
  // published list.
  void set_status(DesktopUpdatePhase phase, std::optional<std::string> latest = std::nullopt) {
    auto status = controller->read_status();
    status.phase = phase;
    status.latest_version = std::move(latest);
    controller->store_status(status);
  }
  // Saves a whole set of default preferences with this one changed, not an edit of the saved ones.
  // A failed assertion in here leaves this helper only; the test that called it goes on.
  void set_notifications(bool on) {
    DesktopPreferences preferences;
    preferences.notifications = on;
    ASSERT_TRUE(save_preferences(app, preferences));
  }
  // Writes the state file: the schema and the given fields.
  void write_state(std::optional<std::string> result, std::optional<std::string> latest = std::nullopt,
                   std::optional<std::string> checked_at = std::nullopt,
                   std::optional<std::string> notified = std::nullopt) {
    // Starts from an empty state, so a field the caller leaves out is written as absent and does
    // not linger from an earlier write.
    PersistentDesktopUpdateState state;
    stamp_desktop_update_state_schema(state);
    state.last_result = std::move(result);
    state.last_known_latest = std::move(latest);
    state.last_checked_at = std::move(checked_at);
    state.last_notified_version = std::move(notified);
    write_desktop_update_state(app, state);
  }
  // Runs the check on the calling thread with the state as it is stored at this moment. Because of
  // that, a second call sees the result and the notified version that the first one saved.
  void check() { check_for_desktop_update(app, *controller, *coordinator, read_desktop_update_state(app)); }
  std::vector<nlohmann::json> self_update_events() const { return diagnostic_events(app, "desktop_self_update"); }

  // Declared before the controllers and the updater, so it is destroyed after them. It holds
  // shared pointers to the same controllers, which keeps those alive until the application itself
  // goes.
  SelfUpdateApplication app;
  std::shared_ptr<DesktopUpdateController> controller =
      std::make_shared<DesktopUpdateController>(make_default_desktop_update_status("3.0.96"));
  std::shared_ptr<UpdateCoordinator> coordinator = std::make_shared<UpdateCoordinator>();
  std::shared_ptr<UpdateSessionController> sessions = std::make_shared<UpdateSessionController>();
  std::shared_ptr<TrayWorkers> workers = std::make_shared<TrayWorkers>();
  std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
  std::optional<std::string> build_failure;
  std::mutex settings_mutex;
  std::vector<DesktopUpdaterSettings> built_with;
};

// ---- the check ----

TEST_F(DesktopSelfUpdate, EachOutcomeSetsStatusFileFlagAndEvents) {
  // The fields from the phase on are what must hold after the check: first the status, then the
  // state file, then the coordinator's ready flag. An empty event outcome means that no diagnostic
  // event may be written.
  struct Case {
    const char* name;
    CheckAnswer answer;
    std::optional<std::string> build_failure;
    DesktopUpdatePhase phase;
    std::string message;
    std::optional<std::string> latest;
    std::optional<std::string> last_result;
    std::optional<std::string> last_known_latest;
    bool ready_flag;
    std::optional<std::string> event_outcome;
  };
  // All four start from a stored offer of 3.0.95. "No update" wipes it everywhere, the offer
  // replaces it with 3.0.97, and both failures leave 3.0.95 in the status and in the file with the
  // ready flag still set, since a check that failed says nothing against the earlier offer.
  const Case cases[] = {
      {"no update", std::optional<DesktopRelease>{}, std::nullopt, DesktopUpdatePhase::idle, "", std::nullopt, "current",
       std::nullopt, false, std::nullopt},
      {"offer", std::optional(release_of("3.0.97")), std::nullopt, DesktopUpdatePhase::ready,
       std::string(desktop_update_ready_message), "3.0.97", "update-available", "3.0.97", true, "ready"},
      {"feed failure", std::unexpected(std::string("The update feed could not be read: timed out.")), std::nullopt,
       DesktopUpdatePhase::failed, std::string(desktop_update_check_failed_message), "3.0.95", "failed", "3.0.95", true,
       "failed"},
      {"updater build failure", std::optional<DesktopRelease>{}, "The update feed address is not an https address.",
       DesktopUpdatePhase::failed, std::string(desktop_update_check_failed_message), "3.0.95", "failed", "3.0.95", true,
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an earlier offer: a failure keeps what it knew, the others replace it.
    write_state("update-available", "3.0.95", std::nullopt, "3.0.95");
    set_status(DesktopUpdatePhase::ready, "3.0.95");
    coordinator->set_desktop_update_ready(true);
    updater->answer = c.answer;
    build_failure = c.build_failure;
    // The application is shared by all the cases and its lists only grow, so each case measures
    // from the lengths it found.
    const auto events_before = self_update_events().size();
    const auto published_before = app.published_copy().size();

    check();

    const auto status = controller->read_status();
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.latest_version, c.latest);
    EXPECT_FALSE(status.percent);
    ASSERT_TRUE(status.checked_at);
    const auto state = read_desktop_update_state(app);
    EXPECT_EQ(state.schema, desktop_update_state_schema);
    // The status and the file must carry the very same time string, so one timestamp has to serve
    // both.
    EXPECT_EQ(state.last_checked_at, status.checked_at);
    EXPECT_TRUE(status.checked_at->ends_with("+00:00"));
    EXPECT_EQ(state.last_result, c.last_result);
    EXPECT_EQ(state.last_known_latest, c.last_known_latest);
    EXPECT_EQ(coordinator->flags().desktop_update_ready, c.ready_flag);
    EXPECT_FALSE(controller->is_busy());
    // "checking" first, then the outcome.
    const auto published = app.published_copy();
    // Exactly two events: one more would be a needless update of the page, one fewer would hide
    // the check while it runs.
    ASSERT_EQ(published.size(), published_before + 2);
    EXPECT_EQ(published[published_before].status.phase, DesktopUpdatePhase::checking);
    EXPECT_TRUE(published[published_before].busy);
    EXPECT_EQ(published.back().status, status);
    const auto events = self_update_events();
    if (c.event_outcome) {
      ASSERT_EQ(events.size(), events_before + 1);
      EXPECT_EQ(events.back()["outcome"], *c.event_outcome);
      if (*c.event_outcome == "failed") {
        EXPECT_EQ(events.back()["code"], desktop_update_check_failed_code);
        // The diagnostic event keeps the exact reason, while the status message is a fixed general
        // text. Reading the error out of the answer is valid here because the only failed case
        // without a build failure is the one whose answer is an error.
        EXPECT_EQ(events.back()["detail"], c.build_failure ? *c.build_failure : c.answer.error());
      } else {
        EXPECT_EQ(events.back()["coreVersion"], "3.0.97");
        EXPECT_EQ(events.back()["detail"], desktop_update_ready_detail);
      }
    } else {
      EXPECT_EQ(events.size(), events_before);
    }
  }
}

TEST_F(DesktopSelfUpdate, OneNotificationPerOfferedVersionAndNoneWhenSwitchedOff) {
  // 3.0.97 is offered twice and announced once, because the first check stores it as the notified
  // version. 3.0.98 differs from the stored one, so it brings the second notification.
  updater->answer = std::optional(release_of("3.0.97"));
  check();
  check();
  EXPECT_EQ(app.notifications.titles(), std::vector<std::string>{std::string(desktop_update_notification_title)});
  EXPECT_EQ(self_update_events().size(), 2u);  // a "ready" event on every check

  updater->answer = std::optional(release_of("3.0.98"));
  check();
  EXPECT_EQ(app.notifications.titles().size(), 2u);

  set_notifications(false);
  updater->answer = std::optional(release_of("3.0.99"));
  check();
  EXPECT_EQ(app.notifications.titles().size(), 2u);
  // The version is stored as notified even though nothing was shown. Without that, switching
  // notifications on again would announce an old offer late.
  EXPECT_EQ(read_desktop_update_state(app).last_notified_version, "3.0.99");
  set_notifications(true);
  check();
  EXPECT_EQ(app.notifications.titles().size(), 2u);  // that version was announced while switched off
}

TEST_F(DesktopSelfUpdate, ACheckWhileBusyTouchesNothingAndItsCommandRepliesWithTheRunningCheck) {
  // The two promises put the threads in step: the first tells the test that the check is inside
  // the updater, the second lets it go on. The first can be fulfilled only once, so a second check
  // that got as far as the updater would throw.
  std::promise<void> entered;
  std::promise<void> go_on;
  auto proceed = go_on.get_future().share();
  updater->answer = std::optional(release_of("3.0.97"));
  updater->during_check = [&entered, proceed] {
    entered.set_value();
    proceed.wait();
  };
  std::thread first([this] { check(); });
  entered.get_future().wait();  // (the hook stays: the running check is inside it)

  // Called while the first check holds the busy flag. It has to answer at once with the current
  // status; waiting for the running check would block here, because that check goes on only after
  // this thread says so.
  const auto reply = desktop_check_self_update_task(app);
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply)["phase"], "checking");
  EXPECT_EQ(app.published_copy().size(), 1u);  // only the running check's "checking"
  go_on.set_value();
  first.join();
  // Cleared only after the join, when no thread can be running the hook. It holds a reference to a
  // local promise of this test and must not be left in the updater beyond it.
  updater->during_check = nullptr;
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::ready);
}

TEST_F(DesktopSelfUpdate, TheCheckTaskRejectsWithoutACoordinator) {
  // An application for which this test registers no coordinator, so the task has to return its
  // error text instead of running a check.
  FakeApplication bare;
  EXPECT_EQ(desktop_check_self_update_task(bare), std::unexpected(std::string(desktop_checks_unavailable_text)));
}

TEST_F(DesktopSelfUpdate, TheChannelPreferenceChoosesTheFeed) {
  // Only the exact text "beta" selects the beta feed. Another spelling such as "Beta", or an empty
  // value, falls back to stable, so a damaged preference cannot put someone on beta.
  const std::pair<std::string, std::string> cases[] = {
      {"beta", "channel=beta"}, {"stable", "channel=stable"}, {"Beta", "channel=stable"}, {"", "channel=stable"}};
  for (const auto& [channel, query] : cases) {
    SCOPED_TRACE(channel);
    DesktopPreferences preferences;
    preferences.update_channel = channel;
    ASSERT_TRUE(save_preferences(app, preferences));
    // Building the updater is enough to see which feed was chosen, as the source notes the
    // settings it is given. No check is run.
    ASSERT_TRUE(build_desktop_updater(app));
    std::scoped_lock lock(settings_mutex);
    EXPECT_TRUE(built_with.back().endpoint.ends_with("/api/tavren/desktop/updater/latest.json?" + query))
        << built_with.back().endpoint;
    EXPECT_EQ(built_with.back().running_version, "3.0.96");
  }
}

// ---- the schedule ----

struct CheckerCase {
  const char* name;
  std::optional<std::string> last_result;
  std::optional<std::string> last_checked_at;  // "AGE:<seconds>" for now minus that
  DesktopUpdatePhase phase;
  // A Core update is held open when the pass begins, which rules out a check in that pass.
  bool core_update_in_flight;
  // The Core update is let go in the middle of the pass, between the decision whether to check and
  // the choice of the sleep.
  bool core_update_ends_during_pass;
  bool checks;
  // The pause the checker must ask for after its pass: 21600 seconds is six hours, and the 900
  // seconds used while a Core update still runs is fifteen minutes.
  std::chrono::seconds sleep;
};

TEST_F(DesktopSelfUpdate, TheCheckerDecidesEachPassByTheTable) {
  const auto now = std::chrono::system_clock::now();
  // The stored offer and the "current" result are both a minute old, yet only the offer is
  // checked: on the first pass a stored offer overrides freshness. For "current" the age decides,
  // so 60 seconds is too fresh and 7200 is old enough. A time that cannot be read, or lies in the
  // future, counts as due, otherwise a bad clock could stop checks for good. An offer already on
  // screen is not checked again.
  const CheckerCase cases[] = {
      {"stored offer, checked a minute ago", "update-available", "AGE:60", DesktopUpdatePhase::idle, false, false, true,
       std::chrono::seconds(21600)},
      {"current, checked a minute ago", "current", "AGE:60", DesktopUpdatePhase::idle, false, false, false,
       std::chrono::seconds(21600)},
      {"current, checked two hours ago", "current", "AGE:7200", DesktopUpdatePhase::idle, false, false, true,
       std::chrono::seconds(21600)},
      {"never checked", std::nullopt, std::nullopt, DesktopUpdatePhase::idle, false, false, true,
       std::chrono::seconds(21600)},
      {"a time that does not read", "current", "yesterday", DesktopUpdatePhase::idle, false, false, true,
       std::chrono::seconds(21600)},
      {"a time far ahead of the clock", "current", "2999-01-01T00:00:00+00:00", DesktopUpdatePhase::idle, false, false,
       true, std::chrono::seconds(21600)},
      {"a Core update in flight", std::nullopt, std::nullopt, DesktopUpdatePhase::idle, true, false, false,
       std::chrono::seconds(900)},
      {"a Core update that ends during the pass", std::nullopt, std::nullopt, DesktopUpdatePhase::idle, true, true,
       false, std::chrono::seconds(21600)},
      {"an offer on screen", std::nullopt, std::nullopt, DesktopUpdatePhase::ready, false, false, false,
       std::chrono::seconds(21600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistentDesktopUpdateState state;
    stamp_desktop_update_state_schema(state);
    state.last_result = c.last_result;
    if (c.last_checked_at && c.last_checked_at->starts_with("AGE:")) {
      // The age is taken from the same instant that the checker's clock returns, so it is exact
      // however slowly the test runs.
      state.last_checked_at = format_rfc3339_utc(now - std::chrono::seconds(std::stoll(c.last_checked_at->substr(4))));
    } else {
      state.last_checked_at = c.last_checked_at;
    }
    write_desktop_update_state(app, state);
    set_status(c.phase, c.phase == DesktopUpdatePhase::ready ? std::optional<std::string>("3.0.97") : std::nullopt);
    std::optional<CoreUpdateInFlight> in_flight;
    // The admitted update counts as in flight for as long as this object lives; resetting the
    // optional ends it.
    if (c.core_update_in_flight) in_flight.emplace(*coordinator->admit_core_update(true));
    const int checks_before = updater->checks;
    std::vector<std::chrono::seconds> sleeps;
    // The sleep is recorded and not waited for. Returning false ends the checker, so every case is
    // a fresh run and its single pass is a first pass.
    DesktopCheckerClock clock{[&](std::chrono::seconds pause) {
                                sleeps.push_back(pause);
                                return false;  // one pass
                              },
                              [&] {
                                // The clock is read after the first look at the in-flight count.
                                if (c.core_update_ends_during_pass) in_flight.reset();
                                return now;
                              }};
    run_desktop_update_checker(app, clock);
    EXPECT_EQ(updater->checks - checks_before, c.checks ? 1 : 0);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps.front(), c.sleep);
  }
}

TEST_F(DesktopSelfUpdate, TheFirstPassFlagWaitsOutACoreUpdateAndIsThenSpent) {
  write_state("update-available", std::nullopt, format_rfc3339_utc(std::chrono::system_clock::now()));
  updater->answer = std::optional(release_of("3.0.97"));
  // Held from before the first pass until the first sleep, so pass 1 finds a Core update running
  // and pass 2 does not.
  std::optional<CoreUpdateInFlight> in_flight(*coordinator->admit_core_update(true));
  std::vector<std::chrono::seconds> sleeps;
  std::vector<int> checks_at_sleep;
  DesktopCheckerClock clock{[&](std::chrono::seconds pause) {
                              sleeps.push_back(pause);
                              checks_at_sleep.push_back(updater->checks);
                              in_flight.reset();
                              // The check in pass 2 found an offer and left the status at ready,
                              // which by itself prevents another check. Going back to idle removes
                              // that reason, so pass 3 can skip its check only because the
                              // first-pass flag is spent and the last check is fresh.
                              if (sleeps.size() == 2) set_status(DesktopUpdatePhase::idle);  // "Later", say
                              // The pause was added to the list above, so the third sleep sees a
                              // size of 3 and ends the run after exactly three passes.
                              return sleeps.size() < 3;
                            },
                            [] { return std::chrono::system_clock::now(); }};
  run_desktop_update_checker(app, clock);
  // Pass 1 waits for the Core update; pass 2 still has the first-pass flag and checks the stored
  // offer although the last check is fresh; pass 3 no longer does.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(900), std::chrono::seconds(21600),
                                                       std::chrono::seconds(21600)}));
  EXPECT_EQ(checks_at_sleep, (std::vector<int>{0, 1, 1}));
}

// ---- the tray's hand-off ----

DesktopReadyWait instant_wait(std::chrono::steady_clock::time_point& clock, int& reads) {
  // Replaces real waiting with a simulated clock: each sleep moves the clock forward by the step
  // asked for, and the time source returns that clock. A timeout of seconds then passes at once
  // and can be measured exactly. Both arguments are held by reference and must outlive the
  // returned object.
  DesktopReadyWait wait;
  wait.sleep = [&clock](std::chrono::milliseconds step) { clock += step; };
  wait.now = [&clock, &reads] {
    ++reads;
    return clock;
  };
  return wait;
}

TEST_F(DesktopSelfUpdate, AStoredNewerOfferIsPromotedWithoutTheNetworkAndInstalled) {
  // The running version is 3.0.96, so the stored 3.0.97 is newer and can be trusted as an offer
  // without asking the feed first.
  write_state("update-available", "3.0.97");
  updater->answer = std::optional(release_of("3.0.97"));
  updater->install_result = std::unexpected(std::string("stop here"));

  EXPECT_TRUE(check_and_start_desktop_install(app));
  const auto published = app.published_copy();
  ASSERT_FALSE(published.empty());
  // The first event must already say ready, with no "checking" before it; this is how the test
  // sees that the stored offer was promoted directly.
  EXPECT_EQ(published.front().status.phase, DesktopUpdatePhase::ready);
  EXPECT_EQ(published.front().status.latest_version, "3.0.97");
  EXPECT_TRUE(published.front().flags.desktop_update_ready);
  ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));
  EXPECT_EQ(updater->checks, 1);  // the install's own question to the feed, no check before it
  EXPECT_TRUE(self_update_events().size() == 1u);  // the install's failure only
}

TEST_F(DesktopSelfUpdate, AStoredOfferThatIsNotNewerRunsARealCheck) {
  // One stored version equal to the running one, one older, and one that cannot be parsed. None of
  // them may be promoted, so each must cost one real check, and since that finds nothing the
  // hand-off starts no install.
  for (const char* stored : {"3.0.96", "3.0.90", "not a version"}) {
    SCOPED_TRACE(stored);
    write_state("update-available", stored);
    set_status(DesktopUpdatePhase::idle);
    updater->answer = std::optional<DesktopRelease>{};
    const int before = updater->checks;
    EXPECT_FALSE(check_and_start_desktop_install(app));
    EXPECT_EQ(updater->checks - before, 1);
    EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::idle);
  }
}

TEST_F(DesktopSelfUpdate, TheHandOffWaitsEightSecondsForARunningCheckThatEndsIdle) {
  // With the busy flag taken, the hand-off cannot run a check of its own and has to wait for this
  // one.
  ASSERT_TRUE(controller->try_claim_busy());  // another check runs...
  set_status(DesktopUpdatePhase::checking);
  auto clock = std::chrono::steady_clock::time_point{};
  int reads = 0;
  EXPECT_FALSE(check_and_start_desktop_install(app, instant_wait(clock, reads)));
  // The simulated clock started at zero, so its reading is the whole time waited. The status stays
  // at checking throughout, so only the timeout can end the wait.
  EXPECT_EQ(clock - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(8000));
  EXPECT_EQ(updater->checks, 0);
  // The claim was made by hand. Left in place, it would make the fixture's destructor wait until
  // its own timeout.
  controller->release_busy();
}

TEST_F(DesktopSelfUpdate, TheHandOffStartsOnceARunningCheckEndsReady) {
  ASSERT_TRUE(controller->try_claim_busy());
  set_status(DesktopUpdatePhase::checking);
  auto clock = std::chrono::steady_clock::time_point{};
  int reads = 0;
  auto wait = instant_wait(clock, reads);
  // Replaces only the sleep; the time source still reads the same clock by reference. The other
  // check ends at exactly 1000 ms, so the steps of the wait have to add up to that value for the
  // branch to be taken.
  wait.sleep = [&](std::chrono::milliseconds step) {
    clock += step;
    if (clock - std::chrono::steady_clock::time_point{} == std::chrono::milliseconds(1000)) {
      // The offer is stored before the busy flag is released, so that nobody sees a free flag
      // together with a status that still says checking.
      set_status(DesktopUpdatePhase::ready, "3.0.97");  // the other check ends with an offer
      controller->release_busy();
    }
  };
  // The feed fails when the install asks it again, which ends the install without a restart. The
  // hand-off still returns true, because its result tells that an install was started, not how it
  // ended.
  updater->answer = std::unexpected(std::string("stop here"));
  EXPECT_TRUE(check_and_start_desktop_install(app, wait));
  EXPECT_EQ(clock - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(1000));
}

TEST_F(DesktopSelfUpdate, TheTraysHandOffShowsTheInstallSessionAndThenTheInstallsOutcome) {
  // Picks the payloads of the update session events in the order they were sent. It is called only
  // after an install has given up its claim, when that install sends nothing more.
  const auto sessions_shown = [this] {
    std::vector<nlohmann::json> shown;
    for (const auto& event : app.events()) {
      if (event.name == update_session_event) shown.push_back(event.payload);
    }
    return shown;
  };
  set_status(DesktopUpdatePhase::ready, "3.0.97");
  updater->answer = std::optional(release_of("3.0.97"));
  updater->install_result = std::unexpected(std::string("The package's signature did not verify."));

  ASSERT_TRUE(check_and_start_desktop_install(app));
  ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));
  auto shown = sessions_shown();
  // Exactly two sessions in this order. If the worker could fail before the "updating" session was
  // shown, the window would be left saying that an update is running.
  ASSERT_EQ(shown.size(), 2u);
  // The install's session, with the version it installs, and a failure that fast is never covered
  // by it.
  EXPECT_EQ(shown[0], (nlohmann::json{
                          {"phase", "updating"},
                          {"channel", "stable"},
                          {"proofMethod", nullptr},
                          {"percent", 12},
                          {"title", "Updating the Desktop app"},
                          {"detail",
                           "The new Desktop build downloads in the background. Orvel Tavren restarts when it is ready."},
                          {"currentVersion", "3.0.96"},
                          {"latestVersion", "3.0.97"},
                          {"product", "desktop"},
                          {"action", nullptr},
                          {"error", nullptr},
                      }));
  EXPECT_EQ(shown[1]["phase"], "failed");
  EXPECT_EQ(shown[1]["product"], "desktop");
  EXPECT_EQ(read_update_session(*sessions).phase, UpdateSessionPhase::failed);

  // The page's own install leaves the window to the page's notice until it ends.
  set_status(DesktopUpdatePhase::ready, "3.0.97");
  // Started directly and not through the hand-off, so no "updating" session is added: the count
  // goes from two to three with the failure alone.
  ASSERT_TRUE(start_desktop_install(app, *controller));
  ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));
  shown = sessions_shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2]["phase"], "failed");
}

// "Try update again" on a Desktop session runs the Desktop's check again, and the session says
// "succeeded" only when that check ran now and found nothing newer.
TEST_F(DesktopSelfUpdate, TryingADesktopSessionAgainChecksTheDesktopAndClaimsNothingItDidNotCheck) {
  // An empty error stands for the one case that succeeds. The others name the text that the
  // session must show.
  struct Case {
    const char* name;
    std::optional<std::string> build_failure;
    CheckAnswer answer;
    bool another_check_runs;
    const char* phase;
    std::string error;
  };
  const std::string check_failed = "The update check did not finish. You can get the latest version from the Desktop download page.";
  // The first two cases run a check that fails, and their text points to the download page. In the
  // third, another check holds the busy flag, so this attempt has no result of its own and reports
  // only that the check did not finish.
  const Case cases[] = {
      {"a build without an update key", "This build has no update key.", std::optional<DesktopRelease>{}, false, "failed",
       check_failed},
      {"a feed that cannot be read", std::nullopt, std::unexpected(std::string("The update feed could not be read.")), false,
       "failed", check_failed},
      {"another check holds the busy flag", std::nullopt, std::optional<DesktopRelease>{}, true, "failed",
       "The update check did not finish."},
      {"nothing newer", std::nullopt, std::optional<DesktopRelease>{}, false, "succeeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = controller->read_status();
    before.phase = DesktopUpdatePhase::failed;
    before.message.clear();
    // Without an earlier check time or message, a session that says "succeeded" must rest on the
    // check made by this call and not on what an older one left behind.
    before.checked_at.reset();
    controller->store_status(before);
    build_failure = c.build_failure;
    updater->answer = c.answer;
    if (c.another_check_runs) {
      ASSERT_TRUE(controller->try_claim_busy());
    }
    auto clock = std::chrono::steady_clock::time_point{};
    int reads = 0;
    // In the case with the held busy flag the retry waits for a check that never ends. The
    // simulated clock lets that wait run out at once.
    retry_desktop_update_session(app, *sessions, instant_wait(clock, reads));
    if (c.another_check_runs) controller->release_busy();

    const auto session = nlohmann::json::parse(serialize_update_session(read_update_session(*sessions)));
    EXPECT_EQ(session["phase"], c.phase);
    EXPECT_EQ(session["product"], "desktop");
    EXPECT_EQ(session["currentVersion"], "3.0.96");
    if (c.error.empty()) {
      EXPECT_TRUE(session["error"].is_null());
      EXPECT_EQ(session["percent"], 100);
    } else {
      EXPECT_EQ(session["error"], c.error);
      // A full bar would read as done, so a failed session must not show 100.
      EXPECT_NE(session["percent"], 100);
    }
  }
}

TEST_F(DesktopSelfUpdate, TryingADesktopSessionAgainInstallsWhatTheCheckOffers) {
  set_status(DesktopUpdatePhase::failed);
  updater->answer = std::optional(release_of("3.0.97"));
  updater->install_result = std::unexpected(std::string("stop here"));
  auto clock = std::chrono::steady_clock::time_point{};
  int reads = 0;
  retry_desktop_update_session(app, *sessions, instant_wait(clock, reads));
  // The install claim is free before an install begins as well as after it ends, so the claim
  // alone could satisfy the wait too early. The install count rules that out.
  ASSERT_TRUE(wait_until([this] { return updater->installs == 1 && !coordinator->flags().desktop_install_active; }));
  std::vector<std::string> phases;
  for (const auto& event : app.events()) {
    if (event.name == update_session_event) phases.push_back(event.payload["phase"]);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "updating"), phases.end()) << "the Desktop install session";
}

TEST(DesktopSelfUpdateTray, AFailedInstallFromTheTraysHandOffClearsTheTrayFlag) {
  testing::TrayFixture fixture;
  auto coordinator = std::make_shared<UpdateCoordinator>();
  fixture.app.controllers().manage(coordinator);
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->answer = std::optional(release_of("3.0.97"));
  updater->install_result = std::unexpected(std::string("The package's signature did not verify."));
  fixture.app.controllers().manage(std::make_shared<DesktopUpdaterSource>(
      DesktopUpdaterSource{[updater](const DesktopUpdaterSettings&) { return std::expected<std::shared_ptr<DesktopUpdater>, std::string>(updater); }}));
  auto status = fixture.desktop_updates->read_status();
  status.phase = DesktopUpdatePhase::ready;
  status.latest_version = "3.0.97";
  fixture.desktop_updates->store_status(status);

  // The tray's flag is taken first and then handed to the claim object, which is responsible for
  // clearing it from here on.
  ASSERT_TRUE(fixture.tray->claim_tray_update());
  TrayUpdateClaim claim(fixture.app, fixture.tray);
  // The claim moves into the install, so the worker has to clear the tray flag when it fails. This
  // function holds nothing any more that could do it.
  ASSERT_TRUE(check_and_start_desktop_install(fixture.app, std::move(claim)));
  ASSERT_TRUE(wait_until([&] { return !coordinator->flags().desktop_install_active; }));
  // Waited for separately, since the tray flag may still be set for a moment after the install
  // claim is gone.
  EXPECT_TRUE(wait_until([&] { return !fixture.tray->is_tray_update_running(); }));
  EXPECT_EQ(fixture.desktop_updates->read_status().phase, DesktopUpdatePhase::failed);
  fixture.settle();
}

TEST(DesktopSelfUpdateTray, AHandOffThatStartsNothingLeavesTheClaimWithTheCaller) {
  testing::TrayFixture fixture;
  fixture.app.controllers().manage(std::make_shared<UpdateCoordinator>());
  auto updater = std::make_shared<ScriptedUpdater>();  // no update
  fixture.app.controllers().manage(std::make_shared<DesktopUpdaterSource>(
      DesktopUpdaterSource{[updater](const DesktopUpdaterSettings&) { return std::expected<std::shared_ptr<DesktopUpdater>, std::string>(updater); }}));
  ASSERT_TRUE(fixture.tray->claim_tray_update());
  TrayUpdateClaim claim(fixture.app, fixture.tray);
  // The move only offers the claim. As no install starts, the hand-off must not take it, which is
  // why the flag is still set on the next line and the same object can be released afterwards.
  EXPECT_FALSE(check_and_start_desktop_install(fixture.app, std::move(claim)));
  EXPECT_TRUE(fixture.tray->is_tray_update_running());
  claim.release();
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
  fixture.settle();
}

// ---- the channel change ----

TEST_F(DesktopSelfUpdate, AChannelChangeForgetsTheOfferAndChecksTheNewChannel) {
  // The file, the status and the ready flag all describe an offer from the old channel. Each of
  // them has to be reset, or 3.0.97 could still be installed from a feed that the user has left.
  write_state("update-available", "3.0.97", "2026-01-02T03:04:05+00:00", "3.0.97");
  set_status(DesktopUpdatePhase::ready, "3.0.97");
  coordinator->set_desktop_update_ready(true);
  // Fulfilled when the new check reaches the updater. It can be set only once, so the channel
  // change must lead to exactly one check.
  std::promise<void> rechecked;
  updater->during_check = [&rechecked] { rechecked.set_value(); };

  reset_desktop_update_for_channel_change(app);

  const auto published = app.published_copy();
  ASSERT_FALSE(published.empty());
  // The first event carries the default status with the flag already cleared, so the old offer
  // leaves the screen before the new check has an answer.
  EXPECT_EQ(published.front().status, make_default_desktop_update_status("3.0.96"));
  EXPECT_FALSE(published.front().flags.desktop_update_ready);
  ASSERT_EQ(rechecked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The check may still be using the hook when the promise is fulfilled, so the hook is taken away
  // only once the busy flag is free.
  ASSERT_TRUE(wait_until([this] { return !controller->is_busy(); }));
  updater->during_check = nullptr;
}

TEST_F(DesktopSelfUpdate, AChannelChangeDuringAnInstallLeavesItsInstallingStatus) {
  write_state("update-available", "3.0.97", "2026-01-02T03:04:05+00:00");
  set_status(DesktopUpdatePhase::ready, "3.0.97");
  updater->answer = std::optional(release_of("3.0.97"));
  updater->pieces = {10};
  updater->total = 1000;
  std::promise<void> downloading;
  std::promise<void> go_on;
  auto proceed = go_on.get_future().share();
  // With a single piece this runs once and parks the install in the middle of its download, so the
  // channel change below is certain to meet a running install.
  updater->after_piece = [&downloading, proceed](std::uint64_t) {
    downloading.set_value();
    proceed.wait();
  };
  updater->install_result = std::unexpected(std::string("stop here"));
  ASSERT_TRUE(start_desktop_install(app, *controller));
  downloading.get_future().wait();

  const auto published_before = app.published_copy().size();
  reset_desktop_update_for_channel_change(app);
  EXPECT_EQ(app.published_copy().size(), published_before);
  EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::installing);
  const auto reset = read_desktop_update_state(app);
  // The offer is forgotten in the file even now, while the status on screen stays with the
  // install. The time of the last check survives because no new check took the place of the old
  // one.
  EXPECT_FALSE(reset.last_result);
  EXPECT_FALSE(reset.last_known_latest);
  EXPECT_EQ(reset.last_checked_at, "2026-01-02T03:04:05+00:00");

  go_on.set_value();
  ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));
  EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::failed);
  EXPECT_EQ(updater->checks, 1);  // no re-check ran into the install
}

// ---- the install gate ----

TEST_F(DesktopSelfUpdate, TheGateRefusesByTheTable) {
  // Every phase but ready is refused, even with a version stored. A refusal for this reason must
  // leave the status and the flags exactly as they were.
  for (const auto phase : {DesktopUpdatePhase::idle, DesktopUpdatePhase::checking, DesktopUpdatePhase::installing,
                           DesktopUpdatePhase::failed}) {
    SCOPED_TRACE(wire_value(phase));
    set_status(phase, "3.0.97");
    const auto before = controller->read_status();
    EXPECT_EQ(start_desktop_install(app, *controller), std::unexpected(std::string(desktop_install_not_ready_text)));
    EXPECT_EQ(controller->read_status(), before);
    EXPECT_EQ(coordinator->flags(), UpdateCoordinatorFlags{});
  }

  set_status(DesktopUpdatePhase::ready, "3.0.97");
  {
    // Held by this block, so the Core update ends with it. The offer remains ready and only its
    // message changes, so the user learns the reason and can try again later.
    auto in_flight = coordinator->admit_core_update(true);
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(start_desktop_install(app, *controller), std::unexpected(std::string(desktop_install_other_update_text)));
    EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::ready);
    EXPECT_EQ(controller->read_status().message, desktop_install_other_update_text);
    EXPECT_FALSE(coordinator->flags().desktop_install_active);
  }

  ASSERT_TRUE(controller->try_claim_busy());
  const auto published_before = app.published_copy().size();
  EXPECT_EQ(start_desktop_install(app, *controller), std::unexpected(std::string(desktop_install_in_progress_text)));
  // The gate needs both the install claim and the busy flag. When the second cannot be had, the
  // first must not stay behind, or no later install could start.
  EXPECT_FALSE(coordinator->flags().desktop_install_active);
  EXPECT_EQ(app.published_copy().size(), published_before);
  controller->release_busy();
  // None of the refusals above may have asked the feed anything: the gate decides from local state
  // alone.
  EXPECT_EQ(updater->checks, 0);
}

// ---- the worker ----

TEST(DesktopInstallPercent, WholePercentsBelowAHundredAndNoneWithoutASize) {
  EXPECT_EQ(desktop_install_percent(0, 1000), 0);
  // The division rounds down: 9 of 1000 is 0.9 and gives 0, while 10 of 1000 gives exactly 1.
  EXPECT_EQ(desktop_install_percent(9, 1000), 0);
  EXPECT_EQ(desktop_install_percent(10, 1000), 1);
  // The value stops at 99, even when all bytes or more than the announced size have arrived, so a
  // finished download does not look like a finished install.
  EXPECT_EQ(desktop_install_percent(1000, 1000), 99);
  EXPECT_EQ(desktop_install_percent(5000, 1000), 99);
  // The product saturates: the largest count of the largest size reads as 1 %, not as a wrapped value.
  EXPECT_EQ(desktop_install_percent(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()), 1);
  // Half the largest count times 100 also saturates; divided by 1000 it is still far above the
  // limit, so the result is 99.
  EXPECT_EQ(desktop_install_percent(std::numeric_limits<std::uint64_t>::max() / 2, 1000), 99);
  EXPECT_EQ(desktop_install_percent(10, std::nullopt), std::nullopt);
  // A size of zero is treated like a missing one, which also keeps it from being used as a
  // divisor.
  EXPECT_EQ(desktop_install_percent(10, 0), std::nullopt);
}

TEST_F(DesktopSelfUpdate, ProgressIsPublishedOncePerWholePercent) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::uint8_t> percents;
  };
  // With a size, the 0 comes from the status at the start; the first byte is still 0 % and
  // publishes nothing, the sum 10 gives 1 and the sum 1000 gives 99. Without a size only the
  // starting 0 is published, however many pieces follow.
  const Case cases[] = {{"announced size", 1000, {0, 1, 99}}, {"no size", std::nullopt, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_status(DesktopUpdatePhase::ready, "3.0.97");
    updater->answer = std::optional(release_of("3.0.97"));
    updater->pieces = {1, 9, 990};
    updater->total = c.total;
    updater->install_result = std::unexpected(std::string("stop here"));
    const auto before = app.published_copy().size();
    ASSERT_TRUE(start_desktop_install(app, *controller));
    ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));
    std::vector<std::uint8_t> percents;
    const auto published = app.published_copy();
    for (std::size_t index = before; index < published.size(); ++index) {
      // The percent is read without a test, so each installing status has to carry one, also when
      // the size is unknown.
      if (published[index].status.phase == DesktopUpdatePhase::installing) percents.push_back(*published[index].status.percent);
    }
    EXPECT_EQ(percents, c.percents);
  }
}

TEST_F(DesktopSelfUpdate, AFailedInstallTakesTheFailureRoadInOrder) {
  // The detail is the exact reason expected in the diagnostic event. The status and the session
  // show the same general message in every case.
  struct Case {
    const char* name;
    CheckAnswer answer;
    std::optional<std::string> build_failure;
    std::string detail;
    bool throws = false;
  };
  // Where there is an offer it is 3.0.98, newer than the 3.0.97 on screen, so the checks below can
  // tell which of the two versions a failure reports. The last three cases fail before the
  // updater's install is called.
  const Case cases[] = {
      {"install failure", std::optional(release_of("3.0.98")), std::nullopt, "The package's signature did not verify."},
      {"an install that throws", std::optional(release_of("3.0.98")), std::nullopt, "The install stopped: out of disk",
       true},
      {"offer gone", std::optional<DesktopRelease>{}, std::nullopt, std::string(desktop_update_gone_text)},
      {"feed failure", std::unexpected(std::string("The update feed could not be read.")), std::nullopt,
       "The update feed could not be read."},
      {"updater build failure", std::optional<DesktopRelease>{}, "The update signing key does not read.",
       "The update signing key does not read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_status(DesktopUpdatePhase::ready, "3.0.97");
    coordinator->set_desktop_update_ready(true);
    updater->answer = c.answer;
    updater->install_result = std::unexpected(c.detail);
    updater->install_throws = c.throws;
    build_failure = c.build_failure;
    const auto published_before = app.published_copy().size();
    const auto events_before = self_update_events().size();
    {
      std::scoped_lock lock(app.record_mutex);
      // Emptied so that the searches from the end below can find only events of this case.
      app.order.clear();
    }

    ASSERT_TRUE(start_desktop_install(app, *controller));
    // The install claim is given up last, so once it is free the status, the session and the
    // diagnostic event can all be read without another wait.
    ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));

    const auto published = app.published_copy();
    ASSERT_GE(published.size(), published_before + 2);
    const auto& installing = published[published_before];
    EXPECT_EQ(installing.status.phase, DesktopUpdatePhase::installing);
    EXPECT_EQ(installing.status.message, desktop_installing_message);
    EXPECT_EQ(installing.status.percent, 0);
    EXPECT_TRUE(installing.flags.desktop_install_active);
    EXPECT_TRUE(installing.busy);
    const auto& failed = published.back();
    EXPECT_EQ(failed.status.phase, DesktopUpdatePhase::failed);
    EXPECT_EQ(failed.status.message, desktop_install_failed_message);
    EXPECT_EQ(failed.status.latest_version, "3.0.97");  // the version the user was shown
    EXPECT_FALSE(failed.status.percent);
    // At the failed status: the ready flag cleared, the install claim and the busy flag still held.
    EXPECT_FALSE(failed.flags.desktop_update_ready);
    EXPECT_TRUE(failed.flags.desktop_install_active);
    EXPECT_TRUE(failed.busy);
    // Then the session (busy flag released by then), and the install claim last.
    const auto order = app.order_copy();
    const auto failed_at = std::find(order.rbegin(), order.rend(), std::string(desktop_self_update_event));
    const auto session_at = std::find(order.rbegin(), order.rend(), std::string(update_session_event));
    ASSERT_NE(session_at, order.rend());
    EXPECT_LT(session_at, failed_at);  // (reverse iterators: the session came later)
    ASSERT_TRUE(app.at_session);
    // Taken at the moment of the session event. The busy flag must be free by then so that a retry
    // from the window can claim it, while the install claim still keeps a second update out.
    EXPECT_FALSE(app.at_session->busy);
    EXPECT_TRUE(app.at_session->flags.desktop_install_active);
    const auto session = read_update_session(*sessions);
    EXPECT_EQ(session.phase, UpdateSessionPhase::failed);
    EXPECT_EQ(session.channel, "app");
    EXPECT_EQ(session.percent, 12);
    EXPECT_EQ(session.product, UpdateProduct::desktop);
    EXPECT_EQ(session.error, desktop_install_failed_message);
    EXPECT_EQ(session.latest_version, "3.0.97");
    EXPECT_FALSE(controller->is_busy());
    EXPECT_EQ(app.restarts, 0);
    const auto events = self_update_events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back()["outcome"], "failed");
    EXPECT_EQ(events.back()["code"], desktop_update_install_failed_code);
    EXPECT_EQ(events.back()["coreVersion"], "3.0.97");
    EXPECT_EQ(events.back()["detail"], c.detail);
  }
}

TEST_F(DesktopSelfUpdate, ASuccessfulInstallRecordsItReleasesTheBusyFlagAndRestartsOnce) {
  set_status(DesktopUpdatePhase::ready, "3.0.97");
  updater->answer = std::optional(release_of("3.0.97"));
  updater->pieces = {500, 500};
  updater->total = 1000;
  ASSERT_TRUE(start_desktop_install(app, *controller));
  ASSERT_TRUE(wait_until([this] {
    // The restart count is a plain integer that the worker changes, so it is read under the lock
    // that the worker takes.
    std::scoped_lock lock(app.record_mutex);
    return app.restarts > 0;
  }));
  // Leaves time for a second restart request to show up, which the exact count of 1 would then
  // catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app.restarts, 1);
  EXPECT_FALSE(controller->is_busy());
  EXPECT_EQ(updater->installed_version, "3.0.97");
  const auto events = self_update_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back()["outcome"], "installed");
  EXPECT_EQ(events.back()["coreVersion"], "3.0.97");
  EXPECT_EQ(events.back()["detail"], desktop_installed_detail);
  // The process ends with the restart: the install claim is left as it is.
  EXPECT_TRUE(coordinator->flags().desktop_install_active);
  EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::installing);
  // The worker leaves the claim held after a success, and the fixture's destructor waits for it to
  // be free, so the test gives it up by hand.
  coordinator->release_desktop_install();
}

TEST_F(DesktopSelfUpdate, ARestartThatCannotBeAskedForTakesTheFailureRoad) {
  set_status(DesktopUpdatePhase::ready, "3.0.97");
  updater->answer = std::optional(release_of("3.0.97"));
  // The request is still recorded but answered with false. The process would then live on, so the
  // claim and the busy flag have to be released like after any other failure.
  app.refuse_restart = true;
  ASSERT_TRUE(start_desktop_install(app, *controller));
  ASSERT_TRUE(wait_until([this] { return !coordinator->flags().desktop_install_active; }));
  EXPECT_EQ(app.restarts, 1);
  const auto status = controller->read_status();
  EXPECT_EQ(status.phase, DesktopUpdatePhase::failed);  // not "installing" for good
  EXPECT_EQ(status.message, desktop_install_failed_message);
  EXPECT_FALSE(controller->is_busy());
  const auto events = self_update_events();
  // The package itself installed well, so the failure is the second of two events and not the only
  // one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back()["outcome"], "failed");
  EXPECT_EQ(events.back()["detail"], desktop_restart_refused_text);
}

// The previous copy, started again after its switch to a new version was rolled back.
TEST_F(DesktopSelfUpdate, ThePreviousCopyAfterARollbackRecordsTheFailureAndRemovesTheNewFolder) {
  testing::TempDir temp;
  // Resolves links in the temporary path itself, so that "current" is the only link in the paths
  // used below.
  const auto root = std::filesystem::canonical(temp.path());
  for (const char* folder : {"orvel-tavren-desktop-3.0.96", "orvel-tavren-desktop-3.0.97"}) {
    std::filesystem::create_directories(root / folder);
    std::ofstream(root / folder / "orvel-tavren-desktop") << "program";
  }
  // The target is relative, so it is looked up from the folder that holds the link.
  std::filesystem::create_directory_symlink("orvel-tavren-desktop-3.0.96", root / "current");
  // Beginning the switch and then rolling it back leaves the record that a restarted old copy
  // would find, including the version that failed and the reason.
  ASSERT_TRUE(begin_pending_desktop_switch(root, "orvel-tavren-desktop-3.0.96", "orvel-tavren-desktop-3.0.97", "3.0.97"));
  ASSERT_TRUE(roll_back_desktop_switch(root, "The new version ended before it confirmed its start."));

  settle_desktop_restart(app, root / "current" / "orvel-tavren-desktop", 10);
  const auto events = self_update_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back()["outcome"], "failed");
  EXPECT_EQ(events.back()["code"], desktop_update_install_failed_code);
  EXPECT_EQ(events.back()["coreVersion"], "3.0.97");
  EXPECT_EQ(events.back()["detail"], "The new version ended before it confirmed its start.");
  const auto status = controller->read_status();
  EXPECT_EQ(status.phase, DesktopUpdatePhase::failed);
  EXPECT_EQ(status.latest_version, "3.0.97");
  // The old copy removes the folder of the version that failed and also the record of the switch.
  // With the record gone, the next start has nothing to report, so the user hears of the failure
  // once.
  EXPECT_FALSE(std::filesystem::exists(root / "orvel-tavren-desktop-3.0.97"));
  EXPECT_FALSE(read_pending_desktop_switch(root));

  // A copy that is not in the install form, or a second start, finds nothing to report.
  settle_desktop_restart(app, root / "current" / "orvel-tavren-desktop", 11);
  settle_desktop_restart(app, "/bin/sh", 12);
  EXPECT_EQ(self_update_events().size(), 1u);
}

}  // namespace
}  // namespace tavren
