/*
 * Runs the tray's update check and the Core update it can lead to, with installs, checks, sessions
 * and notifications replaced by scripted callbacks. A test sets the results the callbacks give,
 * claims the tray's update flag and hands it over as a TrayUpdateClaim, which the code under test
 * must release or pass on. settle() or a thread join then lets queued work finish before anything
 * is read. The assertions compare counters, published session events, diagnostics, notifications
 * and the menu item's text, so they cover both the decision taken and the state left behind.
 */
#include "app/tray_update_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/scoped_environment.h"
#include "tray_test_support.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using testing::ScopedVariable;
using testing::TrayFixture;

// Both versions default to 3.0.190, so a test that names neither offers no newer Core and the
// check goes no further than showing its result.
CoreUpdateStatus status_of(std::string word, std::string message, std::optional<std::string> current = "3.0.190",
                           std::optional<std::string> latest = "3.0.190") {
  return {std::move(word), std::move(message), std::move(current), std::move(latest), std::nullopt, std::nullopt};
}

TEST(TrayUpdatePresentationTest, EachStatusWordGivesItsSessionAndTitles) {
  // One status word with the session it must produce. check_title is the notification after a
  // check, update_title the one after a Core update that did not fail.
  struct Case {
    std::string word;
    UpdateSessionPhase phase;
    std::string title;
    std::optional<std::string> action;
    bool error;
    std::string check_title;
    std::string update_title;
  };
  // The last two rows differ between the titles on purpose. The word "failed" makes a check say
  // "Couldn't check for updates", but tray_core_update_notification_title(false, "failed") still
  // gives the up-to-date title, because there the failure is told by the flag and not by the word.
  const Case cases[] = {
      {"current", UpdateSessionPhase::succeeded, "Tavren CLI is up to date", std::nullopt, false,
       "Tavren CLI is up to date", "Tavren CLI is up to date"},
      {"publishing", UpdateSessionPhase::succeeded, "Tavren CLI is still publishing", std::nullopt, false,
       "Tavren CLI is still publishing", "Tavren CLI is still publishing"},
      {"packaged", UpdateSessionPhase::succeeded, "Download a newer Desktop installer", "open_desktop_release", false,
       "Download a newer Desktop installer", "Download a newer Desktop installer"},
      {"managed_externally", UpdateSessionPhase::failed, "The update check did not finish", std::nullopt, true,
       "Couldn't check for updates", "Tavren CLI is up to date"},
      {"failed", UpdateSessionPhase::failed, "The update check did not finish", std::nullopt, true,
       "Couldn't check for updates", "Tavren CLI is up to date"},
  };
  for (const auto& test : cases) {
    const auto shown = present_tray_check_result(status_of(test.word, "the message"), "alpha");
    EXPECT_EQ(shown.session.phase, test.phase) << test.word;
    EXPECT_EQ(shown.session.title, test.title) << test.word;
    EXPECT_EQ(shown.session.action, test.action) << test.word;
    // A failed check is a finished session too, so it also stands at 100 percent.
    EXPECT_EQ(shown.session.percent, 100) << test.word;
    EXPECT_EQ(shown.session.channel, "alpha") << test.word;
    EXPECT_EQ(shown.session.product, UpdateProduct::cli) << test.word;
    EXPECT_EQ(shown.session.current_version, "3.0.190") << test.word;
    // The status message moves with the outcome: on failure it becomes the error and the detail is
    // a fixed reassurance, otherwise it is the detail and the error stays empty.
    if (test.error) {
      EXPECT_EQ(shown.session.error, "the message") << test.word;
      EXPECT_EQ(shown.session.detail, "Nothing was changed. Your current Tavren CLI is still running.") << test.word;
    } else {
      EXPECT_EQ(shown.session.error, std::nullopt) << test.word;
      EXPECT_EQ(shown.session.detail, "the message") << test.word;
    }
    EXPECT_EQ(shown.notification_title, test.check_title) << test.word;
    EXPECT_EQ(tray_core_update_notification_title(false, test.word), test.update_title) << test.word;
    // With the failure flag set the word no longer matters: each row gives the same title.
    EXPECT_EQ(tray_core_update_notification_title(true, test.word), "Orvel Tavren update failed") << test.word;
  }
}

// The tray's check with the other features scripted: what the Core check gives, whether a Desktop
// install is ready, and what the visible session run leaves behind.
class TrayUpdateActionsTest : public ::testing::Test {
 protected:
  TrayUpdateActionsTest() {
    services.check_core_update = [this](ApplicationHandle&, CoreUpdateController& controller) {
      ++checks;
      // The result is stored in the controller as well as returned, so code that reads the status
      // later sees the same answer as the direct caller.
      set_core_update_status(controller, check_result);
      return check_result;
    };
    services.run_core_update_session = [this](ApplicationHandle&) {
      ++session_runs;
      // Sampled inside the call, because the busy flag is already released when the run under test
      // returns.
      busy_during_session = fixture.sessions->is_busy();
      // This callback returns nothing; the outcome reaches the tray's update only through the
      // status stored here.
      set_core_update_status(*fixture.core_updates, session_result);
    };
    services.start_desktop_install = [this](ApplicationHandle& app, TrayUpdateClaim* claim) {
      // Declining comes before the claim is touched, so the caller still owns it and can go on
      // with the Core.
      if (!desktop_install_ready) return false;
      ++installs;
      // The check passes no claim and the Core update passes its own. Moving it out keeps the
      // tray's flag set until the test resets install_holds, as a running install would.
      if (claim) install_holds = std::make_unique<TrayUpdateClaim>(std::move(*claim));
      // As the install does when it runs.
      auto installing = fixture.desktop_updates->read_status();
      installing.phase = DesktopUpdatePhase::installing;
      installing.percent = 30;
      // The 30 percent published here is what the menu item shows in the test where the check
      // starts the install.
      publish_desktop_update_status(*fixture.desktop_updates, app, installing);
      return true;
    };
    services.refresh_core_status = [this](ApplicationHandle&) {
      // The flags are read at the moment of the call, which proves the order: a refresh made
      // before the releases would record true, though both flags end up clear either way.
      refreshed_with.push_back({fixture.tray->is_tray_update_running(), fixture.sessions->is_busy()});
    };
    services.notify = [this](ApplicationHandle&, NotificationRequest request) {
      std::scoped_lock lock(mutex);
      notified.push_back(request.title);
      // The body is the same for each outcome; only the title tells them apart.
      EXPECT_EQ(request.body, "Open Orvel Tavren to review the update result.");
    };
  }

  // Claims the flag first, since TrayUpdateClaim here stands for a flag that is already set. The
  // final settle() lets main-thread work such as item text changes finish. A failed ASSERT_TRUE
  // leaves only this helper, so the calling test would still run its own expectations.
  void run_check() {
    ASSERT_TRUE(fixture.tray->claim_tray_update());
    CoreTrayUpdateCheck(services).run_tray_update_check(fixture.app, TrayUpdateClaim(fixture.app, fixture.tray));
    fixture.settle();
  }
  std::vector<std::string> notifications() {
    std::scoped_lock lock(mutex);
    return notified;
  }
  // Payloads of the session events in the order they were published, so back() is the state the
  // page was left with.
  std::vector<nlohmann::json> sessions() const {
    std::vector<nlohmann::json> sessions;
    for (const auto& event : fixture.app.events()) {
      if (event.name == "desktop-update-session") sessions.push_back(event.payload);
    }
    return sessions;
  }

  // Both variables are declared ahead of the fixture, so they hold while it is built and torn
  // down. The hook test sets its own value over the second one.
  const ScopedVariable no_override{"ORVEL_TAVREN_DESKTOP_CORE", std::nullopt};
  const ScopedVariable no_tray_hook{"ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE", std::nullopt};
  TrayFixture fixture;
  TrayUpdateServices services;
  CoreUpdateStatus check_result = status_of("current", "Tavren CLI is on the latest stable release.");
  // "packaged" has another title than the default check result, so a notification shows whether
  // the check or the session was reported.
  CoreUpdateStatus session_result = status_of("packaged", "Bundled.");
  bool desktop_install_ready = false;
  int checks = 0;
  int session_runs = 0;
  int installs = 0;
  bool busy_during_session = false;
  // Declared after the fixture and so destroyed before it: a claim still held at the end of a test
  // is released while the application and tray it refers to exist.
  std::unique_ptr<TrayUpdateClaim> install_holds;
  // At each status pass: whether the tray's flag and the session's busy flag were still set.
  std::vector<std::pair<bool, bool>> refreshed_with;
  std::mutex mutex;
  std::vector<std::string> notified;
};

TEST_F(TrayUpdateActionsTest, AReadyDesktopUpdateGoesFirstAndTheCoreIsNotLookedAt) {
  desktop_install_ready = true;
  run_check();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(session_runs, 0);
  // The check gives its flag back at once: the item follows the install's percent, and the status
  // refresh runs its passes again.
  EXPECT_FALSE(install_holds) << "the check's claim is not handed to the install";
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
  // The percent appears because the tray's flag is free. While the flag is held, the same
  // installing status gives the text without a percent, as the hand-over test shows.
  EXPECT_EQ(fixture.core_update->text(), "Updating Orvel Tavren… 30%");
  EXPECT_FALSE(fixture.core_update->enabled());
}

TEST_F(TrayUpdateActionsTest, ACheckResultIsShownAsAFinishedSessionAndANotification) {
  // The message and latest version speak of 3.0.200, but without a current version nothing proves
  // it newer, so the result is only shown.
  check_result = status_of("current", "Tavren CLI 3.0.200 is available. Use Install update to apply it.", std::nullopt,
                           "3.0.200");
  run_check();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(session_runs, 0) << "no update without a current version to compare";
  const auto shown = sessions();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back()["phase"], "succeeded");
  EXPECT_EQ(shown.back()["title"], "Tavren CLI is up to date");
  EXPECT_EQ(shown.back()["detail"], "Tavren CLI 3.0.200 is available. Use Install update to apply it.");
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Tavren CLI is up to date"}));
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
  EXPECT_EQ(fixture.core_update->text(), "Check for Updates…");
  EXPECT_TRUE(fixture.core_update->enabled());
}

TEST_F(TrayUpdateActionsTest, AFailedDesktopCheckSkipsTheCoreCheck) {
  auto desktop = fixture.desktop_updates->read_status();
  desktop.phase = DesktopUpdatePhase::failed;
  // The scripted install declines here, so the stored failed phase alone has to stop the check
  // before it reaches the Core.
  fixture.desktop_updates->store_status(desktop);
  run_check();
  EXPECT_EQ(checks, 0);
  const auto shown = sessions();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back()["phase"], "failed");
  // A fixed text, as no Core check ran that could have given a message.
  EXPECT_EQ(shown.back()["error"], "The update check did not finish. Check your connection and try again.");
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Couldn't check for updates"}));
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
}

TEST_F(TrayUpdateActionsTest, ANewerCoreRunsTheTraysCoreUpdate) {
  // The word is still "current"; the update is started by the versions, 3.0.200 being newer than
  // 3.0.190.
  check_result = status_of("current", "Tavren CLI 3.0.200 is available.", "3.0.190", "3.0.200");
  run_check();
  EXPECT_EQ(session_runs, 1);
  EXPECT_TRUE(busy_during_session);
  EXPECT_FALSE(fixture.sessions->is_busy());
  // One notification only: when the check goes on to an update, its own result is not announced,
  // and the title comes from the session's "packaged" status.
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Download a newer Desktop installer"}));
  const auto events = fixture.events("tray_core_update");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["outcome"], "started");
  EXPECT_EQ(events[0]["phase"], "native_control_center");
  EXPECT_EQ(events[0]["command"], "update --json");
  EXPECT_EQ(events[0]["runtimeSelection"], "stable");
  EXPECT_EQ(events[0]["detail"], "The user requested a Core update from the system tray.");
  EXPECT_EQ(events[1]["outcome"], "completed");
  EXPECT_FALSE(events[1].contains("code"));
  EXPECT_EQ(events[1]["detail"], "Bundled.");
  bool refresh_requested = false;
  for (const auto& event : fixture.app.events()) refresh_requested |= event.name == "desktop-refresh-requested";
  EXPECT_TRUE(refresh_requested);
  // One status pass, once neither flag holds it back any more.
  EXPECT_EQ(refreshed_with, (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
  EXPECT_EQ(fixture.core_update->text(), "Check for Updates…");
}

TEST_F(TrayUpdateActionsTest, ARunningSessionRefusesTheTraysCoreUpdate) {
  // The test takes the busy flag itself, playing another session that is already running.
  ASSERT_TRUE(fixture.sessions->try_claim_busy());
  ASSERT_TRUE(fixture.tray->claim_tray_update());
  run_tray_core_update(fixture.app, TrayUpdateClaim(fixture.app, fixture.tray), with_tray_update_defaults(services));
  fixture.settle();
  EXPECT_EQ(session_runs, 0);
  EXPECT_TRUE(fixture.sessions->is_busy()) << "the refusal must not release someone else's session";
  const auto events = fixture.events("tray_core_update");
  // The refusal is recorded as a second event after the start, not in place of it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["outcome"], "failed");
  EXPECT_EQ(events[1]["code"], "core_update_session_busy");
  EXPECT_EQ(events[1]["detail"], "A Core update is already in progress.");
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Orvel Tavren update failed"}));
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
}

TEST_F(TrayUpdateActionsTest, AFailedUpdateIsReportedWithItsCode) {
  session_result = status_of("failed", "Core update was not applied. The existing runtime remains active. X");
  ASSERT_TRUE(fixture.tray->claim_tray_update());
  run_tray_core_update(fixture.app, TrayUpdateClaim(fixture.app, fixture.tray), with_tray_update_defaults(services));
  fixture.settle();
  const auto events = fixture.events("tray_core_update");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["code"], "core_update_failed");
  // The stored message is passed on unchanged, down to its last word.
  EXPECT_EQ(events[1]["detail"], session_result.message);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Orvel Tavren update failed"}));
}

TEST_F(TrayUpdateActionsTest, AHandOverToADesktopInstallThatFailsGivesTheTrayBack) {
  desktop_install_ready = true;
  ASSERT_TRUE(fixture.tray->claim_tray_update());
  run_tray_core_update(fixture.app, TrayUpdateClaim(fixture.app, fixture.tray), with_tray_update_defaults(services));
  fixture.settle();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"Updating the Desktop app"}));
  // While the install runs the tray stays in its updating state.
  EXPECT_TRUE(fixture.tray->is_tray_update_running());
  // The install has published 30 percent, yet the held flag keeps the plain updating text.
  EXPECT_EQ(fixture.core_update->text(), "Updating Orvel Tavren…");
  EXPECT_FALSE(fixture.core_update->enabled());
  EXPECT_TRUE(fixture.events("tray_core_update").size() == 1u) << "no further event on the hand-over";
  EXPECT_TRUE(refreshed_with.empty());
  // The install fails and lets go of the claim.
  auto failed = fixture.desktop_updates->read_status();
  failed.phase = DesktopUpdatePhase::failed;
  // The failed phase has to be stored before the claim is released. With the phase still
  // installing, the freed flag would give the item its percent text and leave it disabled.
  fixture.desktop_updates->store_status(failed);
  install_holds.reset();
  // The claim is released on the test's thread but the item may change only on the main thread, so
  // the queued change must run first.
  fixture.settle();
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
  EXPECT_EQ(fixture.core_update->text(), "Check for Updates…");
  EXPECT_TRUE(fixture.core_update->enabled());
}

#ifdef TAVREN_TEST_HOOKS
TEST_F(TrayUpdateActionsTest, TheTestHookPrintsItemChannelAndStatusAndSkipsTheChecks) {
  // The desktop status is set to failed below, which would normally end the check. That the
  // session still runs once shows that the hook goes past both checks.
  const ScopedVariable hook("ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE", "1");
  auto desktop = fixture.desktop_updates->read_status();
  desktop.phase = DesktopUpdatePhase::failed;
  fixture.desktop_updates->store_status(desktop);
  ::testing::internal::CaptureStderr();
  run_check();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(session_runs, 1);
  // The status line says "packaged", the word the scripted session stores, so it is printed after
  // the session has run.
  EXPECT_EQ(output,
            "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE_ITEM=Check for Updates…\n"
            "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE_CHANNEL=stable\n"
            "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE_STATUS=packaged\n");
}
#endif  // TAVREN_TEST_HOOKS

TEST_F(TrayUpdateActionsTest, TheDriverOnlyBringsThePageForwardWhileATrayUpdateRuns) {
  ASSERT_TRUE(fixture.tray->claim_tray_update());
  CoreTrayUpdateDriver(services).drive_e2e_tray_update(fixture.app);
  // The driver works on a tray thread; without the join, a session count of 0 could just mean that
  // it had not started yet.
  fixture.threads.join();
  EXPECT_EQ(session_runs, 0);
  EXPECT_TRUE(fixture.tray->is_tray_update_running());
  // Cleared by hand, because no TrayUpdateClaim was made for this flag that would release it.
  fixture.tray->clear_tray_update();
  CoreTrayUpdateDriver(services).drive_e2e_tray_update(fixture.app);
  fixture.threads.join();
  // Joined first and settled second, since a worker can queue main-thread work until it ends.
  fixture.settle();
  EXPECT_EQ(session_runs, 1);
  EXPECT_FALSE(fixture.tray->is_tray_update_running());
}

}  // namespace
}  // namespace tavren
