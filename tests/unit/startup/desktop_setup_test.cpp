/*
 * Runs the desktop setup against fakes and judges it by its traces: the shared log, the list of
 * thread starts, the diagnostic events and the outcome of the warmup. The controllers have to be
 * registered on the application before setup runs; setup then adds the front-end record and the
 * window. Tests using run_setup read the traces after the threads are joined, while those about
 * thread order hold the threads and release them by hand. Tables of cases build their own set of
 * fakes for each case.
 */
#include "startup/desktop_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "commands/snapshot_cache.h"
#include "core/application_configuration.h"
#include "core/core_executable.h"
#include "core/core_live_status.h"
#include "core/preferences.h"
#include "startup/desktop_controllers.h"
#include "support/scoped_environment.h"
#include "unit/app/shell_fakes.h"
#include "unit/startup/startup_test_support.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::FakeShellWindow;
using testing::ServiceLog;
using testing::TestThreads;
using testing::diagnostic_events;

// The framework side of setup: records what setup asked of it, in the shared log.
class FakeSetupPlatform : public DesktopSetupPlatform {
 public:
  FakeSetupPlatform(ApplicationHandle& app, ServiceLog& log) : app_(app), log_(log) {}

  std::vector<std::string> command_line() const override { return arguments; }

  std::expected<void, std::string> create_main_window(const WindowDefinition& definition,
                                                      MainWindowHandlers given) override {
    // Logged before the error is looked at, so a failed attempt shows in the log too; the same
    // holds for the menu and the tray.
    log_.add("create window " + definition.label);
    if (window_error) return std::unexpected(*window_error);
    // Kept so that a test can call the handlers itself, in place of a real web view.
    handlers = std::move(given);
    window = std::make_shared<FakeShellWindow>();
    window->url = window_url;
    // Registered with the application's controllers, as nothing in the return value gives setup
    // access to the window.
    app_.controllers().manage<ShellWindow>(window);
    return {};
  }
  std::expected<void, std::string> install_app_menu() override {
    log_.add("install app menu");
    if (menu_error) return std::unexpected(*menu_error);
    return {};
  }
  std::expected<std::shared_ptr<TrayStatusTarget>, std::string> install_tray() override {
    log_.add("install tray");
    if (tray_error) return std::unexpected(*tray_error);
    return tray;
  }

  // The first entry is the program path, as in a real command line.
  std::vector<std::string> arguments = {"/opt/orvel-tavren-desktop/orvel-tavren-desktop"};
  // An empty error lets its step succeed; a set one becomes the result of that step.
  std::optional<std::string> window_error, menu_error, tray_error;
  std::optional<std::string> window_url = "tavren://localhost/index.html";
  // Null by default, which means the step succeeds without giving a tray, so no tray-status thread
  // is started.
  std::shared_ptr<TrayStatusTarget> tray;
  std::shared_ptr<FakeShellWindow> window;
  MainWindowHandlers handlers;

 private:
  // Both are references, so the application and the log have to outlive this object.
  ApplicationHandle& app_;
  ServiceLog& log_;
};

class DesktopSetupTest : public ::testing::Test {
 protected:
  DesktopSetupTest() {
    // This cache belongs to no application object, so a path left by an earlier test would
    // otherwise reach this one.
    set_cached_managed_core_path(std::nullopt);
    manage_desktop_controllers(app_, warmup_);
    // The workers run for real against a Core that never resolves; the loops they start only log.
  }

  // Joins the threads even when setup failed, so the log and the events are complete when a test
  // reads them. Not for use with held threads or a warmup that would never finish.
  std::expected<void, std::string> run_setup() {
    auto result = setup_desktop_app(app_, platform_, std::make_shared<const StartupServices>(services_));
    threads_.join();
    return result;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : diagnostic_events(app_)) names.push_back(event["event"]);
    return names;
  }

  testing::ScopedVariable no_core_{std::string(core_override_variable), nullptr};
  // Order matters from here on: platform_ refers to app_ and log_, and services_ is built from
  // threads_ and log_. What is used comes first and so is destroyed last.
  FakeApplication app_;
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  ServiceLog log_;
  FakeSetupPlatform platform_{app_, log_};
  TestThreads threads_;
  StartupServices services_ = testing::recording_services(threads_, log_);
};

TEST_F(DesktopSetupTest, SetupRunsItsStepsInOrderAndStartsTheWarmupAndThreeWorkers) {
  ASSERT_TRUE(run_setup());

  const auto launch = diagnostic_events(app_, "desktop_launch");
  ASSERT_FALSE(launch.empty());
  EXPECT_EQ(diagnostic_events(app_).front(), launch.front()) << "the launch is the first event";
  EXPECT_EQ(launch[0]["outcome"], "started");
  EXPECT_EQ(launch[0]["phase"], "native_setup");
  EXPECT_EQ(launch[0]["detail"], "Orvel Tavren Desktop native setup started.");

  auto entries = log_.entries();
  // Just the first five entries are compared as a sequence; what the worker threads log later is
  // checked by count.
  const std::vector<std::string> steps(entries.begin(), entries.begin() + 5);
  EXPECT_EQ(steps, (std::vector<std::string>{"create window main", "install app menu", "install tray", "select runtime",
                                             "settle preferences"}));
  EXPECT_EQ(threads_.starts(), (std::vector<std::string>{"orvel-tavren-core-warmup", "", "", "", ""}))
      << "the named warmup thread, then the start-up worker, the health observer and the delayed starter, "
         "which starts the Desktop update checker";
  EXPECT_EQ(log_.count("sleep 120000"), 1u) << "the delayed starter ran";
  EXPECT_EQ(log_.count("desktop update checker"), 1u);
  EXPECT_EQ(log_.count("core update scheduler"), 0u) << "no Core: no Core update scheduler";

  // No Core can be found here: the warmup fails, and both workers report it.
  EXPECT_EQ(diagnostic_events(app_, "core_warmup").at(0)["code"], "core_not_found");
  // at(0) throws when there is no such event, so a missing record fails the test instead of
  // reading past the end.
  EXPECT_EQ(diagnostic_events(app_, "post_start_health").at(0)["code"], "core_not_found");
  EXPECT_TRUE(std::holds_alternative<WarmupFailed>(warmup_->wait_for_warmup_outcome()));
}

TEST_F(DesktopSetupTest, TheWindowGetsTheNavigationRulesAndThePageLoadCapturesTheFrontEnd) {
  platform_.window_url = std::nullopt;  // not known yet when setup asks
  ASSERT_TRUE(run_setup());
  // All three have to be set before the test calls any of them.
  ASSERT_TRUE(platform_.handlers.navigation && platform_.handlers.new_window && platform_.handlers.page_load);
  EXPECT_TRUE(platform_.handlers.navigation("tavren://localhost/settings"));
  // A failed capture must leave no address behind, not even a partial one.
  EXPECT_EQ(read_native_frontend_url(app_), std::nullopt);

  const auto unavailable = diagnostic_events(app_, "native_frontend_capture");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["outcome"], "failed");
  EXPECT_EQ(unavailable[0]["code"], "native_frontend_url_unavailable");
  EXPECT_FALSE(unavailable[0].contains("phase"));

  // The fake window still has no address, so what is stored next has to come from the argument of
  // this call.
  platform_.handlers.page_load("tavren://localhost/index.html");
  ASSERT_TRUE(read_native_frontend_url(app_).has_value());
  EXPECT_EQ(read_native_frontend_url(app_)->href(), "tavren://localhost/index.html");
}

TEST_F(DesktopSetupTest, TheInitialFrontEndAddressIsCapturedOrTheReasonRecorded) {
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::string outcome;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"the application's page", "tavren://localhost/index.html", "succeeded", "native_url_captured"},
      {"no address yet", std::nullopt, "failed", "native_frontend_url_unavailable"},
      {"another page", "https://example.com/", "failed", "native_frontend_url_rejected"},
  };
  for (const auto& test : cases) {
    // A new application for each case, because registering the controllers twice on one
    // application stops the process. It also keeps the events of one case out of the next.
    FakeApplication app;
    auto warmup = std::make_shared<CoreWarmup>();
    manage_desktop_controllers(app, warmup);
    ServiceLog log;
    FakeSetupPlatform platform(app, log);
    // Has to be set before setup runs, since the window takes its address at creation.
    platform.window_url = test.url;
    TestThreads threads;
    ASSERT_TRUE(setup_desktop_app(app, platform, std::make_shared<const StartupServices>(testing::recording_services(threads, log))));
    threads.join();
    const auto events = diagnostic_events(app, "native_frontend_capture");
    ASSERT_EQ(events.size(), 1u) << test.name;
    EXPECT_EQ(events[0]["outcome"], test.outcome) << test.name;
    EXPECT_EQ(events[0]["code"], *test.code) << test.name;
    // The address is stored exactly when the capture is recorded as succeeded, so a rejected page
    // is not kept either.
    EXPECT_EQ(read_native_frontend_url(app).has_value(), test.outcome == "succeeded") << test.name;
  }
}

TEST_F(DesktopSetupTest, WithoutAMainWindowSetupFailsAfterRecordingIt) {
  struct Case {
    std::string name;
    std::string label;
    std::optional<std::string> window_error;
    std::string error;
  };
  // The first two cases fail on the label before any window is asked for; the third gets as far as
  // the platform, whose own error text is passed on.
  const Case cases[] = {
      {"no main definition", "", std::nullopt, "The main window configuration is missing."},
      {"another label", "other", std::nullopt, "The main window configuration is missing."},
      {"the window cannot be made", "main", "The web view could not be created.", "The web view could not be created."},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    app.mutable_configuration().main_window.label = test.label;
    auto warmup = std::make_shared<CoreWarmup>();
    manage_desktop_controllers(app, warmup);
    ServiceLog log;
    FakeSetupPlatform platform(app, log);
    platform.window_error = test.window_error;
    // There is no join in this test, because a setup that fails here may not have started a
    // thread.
    TestThreads threads;

    auto result = setup_desktop_app(app, platform,
                                    std::make_shared<const StartupServices>(testing::recording_services(threads, log)));

    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error(), test.error) << test.name;
    const auto events = diagnostic_events(app, "main_window");
    ASSERT_EQ(events.size(), 1u) << test.name;
    EXPECT_EQ(events[0]["outcome"], "failed") << test.name;
    EXPECT_EQ(events[0]["code"], "main_window_install_failed") << test.name;
    EXPECT_EQ(events[0]["phase"], "native_setup") << test.name;
    EXPECT_EQ(events[0]["detail"], test.error) << test.name;
    // The log is empty when the label does not match and has one entry when the window could not
    // be made; the loop accepts both and rejects later steps.
    for (const auto& entry : log.entries()) {
      EXPECT_TRUE(entry.starts_with("create window")) << test.name << ": nothing after the window: " << entry;
    }
    EXPECT_TRUE(threads.starts().empty()) << test.name;
    // For a warmup that was not started the wait returns at once with that state, so this cannot
    // hang.
    EXPECT_TRUE(std::holds_alternative<WarmupNotStarted>(warmup->wait_for_warmup_outcome())) << test.name;
  }
}

TEST_F(DesktopSetupTest, AFailedAppMenuOrTrayIsOnlyRecorded) {
  // Both steps fail in one run, which also shows that the first failure does not skip the second
  // step.
  platform_.menu_error = "The menu bar is unavailable.";
  platform_.tray_error = "No system tray is available.";
  ASSERT_TRUE(run_setup());

  const auto menu = diagnostic_events(app_, "app_menu");
  ASSERT_EQ(menu.size(), 1u);
  // Recorded as "unavailable", where a missing main window is "failed": setup goes on without a
  // menu or a tray.
  EXPECT_EQ(menu[0]["outcome"], "unavailable");
  EXPECT_EQ(menu[0]["code"], "app_menu_install_failed");
  EXPECT_EQ(menu[0]["detail"], "The menu bar is unavailable.");
  EXPECT_EQ(menu[0]["phase"], "native_setup");
  const auto tray = diagnostic_events(app_, "system_tray");
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_EQ(tray[0]["outcome"], "unavailable");
  EXPECT_EQ(tray[0]["code"], "tray_install_failed");
  EXPECT_EQ(tray[0]["detail"], "No system tray is available.");

  EXPECT_EQ(log_.count("install tray"), 1u) << "the tray is tried after a failed menu";
  EXPECT_EQ(log_.count("select runtime"), 1u);
  EXPECT_EQ(threads_.starts(), (std::vector<std::string>{"orvel-tavren-core-warmup", "", "", "", ""}))
      << "no tray-status thread without a tray";
}

TEST_F(DesktopSetupTest, WithATrayItsStatusThreadStartsBeforeTheWarmup) {
  auto tray = std::make_shared<testing::FakeTray>();
  platform_.tray = tray;
  threads_.hold(true);  // the watcher would wait for the warmup, which these held threads never run
  // Calls setup directly, because the held threads are not meant to run or be joined here.
  ASSERT_TRUE(setup_desktop_app(app_, platform_, std::make_shared<const StartupServices>(services_)));
  // Tray status, warmup, start-up worker, health observer and delayed starter make five. The
  // update checker is absent because the delayed starter, which would start it, is held.
  EXPECT_EQ(threads_.starts(), (std::vector<std::string>{"", "orvel-tavren-core-warmup", "", "", ""}));
  EXPECT_EQ(threads_.held(), 5u);
}

TEST_F(DesktopSetupTest, AWarmupThatWasAlreadyStartedGetsNoSecondThreadButTheWorkersStillRun) {
  // The warmup has to be marked as running before an outcome is published; true means that this
  // call was the one that started it.
  ASSERT_TRUE(warmup_->mark_warmup_running());
  warmup_->publish_warmup_ready(CoreBootstrap{}, CoreRuntimeSource::bundled, 0);
  ASSERT_TRUE(run_setup());
  // All the names are empty, so the comparison does not depend on which worker starts its threads
  // first. The missing warmup name is what shows that no second warmup thread was made.
  EXPECT_EQ(threads_.starts(), (std::vector<std::string>{"", "", "", "", "", "", ""}))
      << "the three workers, then the first-launch report, the claim hand-off and both update loops of the "
         "ready Core";
  EXPECT_EQ(log_.count("retire stale daemon"), 0u) << "no warmup ran";
}

TEST_F(DesktopSetupTest, TheHealthObserverRecordsAfterTheStartupWorkerWhicheverThreadRunsFirst) {
  // A warmup already finished (so setup starts no warmup thread), and the observer's thread runs
  // well before the start-up worker's.
  ASSERT_TRUE(warmup_->mark_warmup_running());
  warmup_->publish_warmup_outcome(WarmupFailed{"No Core.", "core_not_found", 75000, 3, std::nullopt});
  threads_.hold(true);
  ASSERT_TRUE(setup_desktop_app(app_, platform_, std::make_shared<const StartupServices>(services_)));
  // The bodies come in the order they were started, which is what the indexes below rely on.
  auto held = threads_.take_held();
  ASSERT_EQ(held.size(), 3u) << "the start-up worker, the health observer and the delayed starter";
  // Runs the observer alone first. Had it not waited for the worker, its record would be there
  // after the 300 ms.
  std::jthread observer(std::move(held[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(diagnostic_events(app_, "post_start_health").empty()) << "the observer waits for the worker's record";
  std::jthread worker(std::move(held[0]));
  // The observer can finish once the worker has recorded, so the worker has to be running before
  // this join.
  observer.join();
  worker.join();

  std::vector<std::string> order;
  for (const auto& event : diagnostic_events(app_)) {
    const std::string name = event["event"];
    // Setup records other events too, such as the launch, so the two of interest are picked out
    // before comparing their order.
    if (name == "core_warmup" || name == "post_start_health") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"core_warmup", "post_start_health"}));
}

TEST_F(DesktopSetupTest, AWarmupThreadThatCannotStartBecomesTheFailedOutcome) {
  // Makes the start of this one thread fail by its name; the unnamed workers start as usual.
  threads_.fail("orvel-tavren-core-warmup");
  ASSERT_TRUE(run_setup());
  // Without a thread nobody would publish an outcome, so setup has to do it, or everyone waiting
  // for the warmup would wait for good.
  const auto outcome = warmup_->wait_for_warmup_outcome();
  ASSERT_TRUE(std::holds_alternative<WarmupFailed>(outcome));
  const auto& failed = std::get<WarmupFailed>(outcome);
  EXPECT_EQ(failed.code, "core_warmup_thread_failed");
  EXPECT_TRUE(failed.message.starts_with("The native Core warmup thread could not start: ")) << failed.message;
  // The reason after the prefix is the system's own text and can differ, so it is checked for
  // being there and not for its words.
  EXPECT_GT(failed.message.size(), std::string("The native Core warmup thread could not start: ").size());
  EXPECT_EQ(failed.timeout_ms, 75000u);
  EXPECT_EQ(failed.elapsed_ms, 0u);
  EXPECT_EQ(failed.source, std::nullopt);

  // A refused start is listed as well, so the list is the same as in a run where the warmup thread
  // does start.
  EXPECT_EQ(threads_.starts(), (std::vector<std::string>{"orvel-tavren-core-warmup", "", "", "", ""}));
  EXPECT_EQ(diagnostic_events(app_, "core_warmup").at(0)["code"], "core_warmup_thread_failed");
  EXPECT_EQ(diagnostic_events(app_, "post_start_health").at(0)["code"], "core_warmup_thread_failed");
  // Rebinding and the claim hand-off belong to a ready Core, which this run does not have.
  EXPECT_EQ(log_.count("rebind"), 0u);
  EXPECT_EQ(log_.count("claim handoff"), 0u);
}

TEST_F(DesktopSetupTest, OnlyTheFirstClaimDeepLinkOfTheCommandLineIsKept) {
  // The search begins at the program path, so a link there wins over the two after it. The token
  // is what follows the colon.
  platform_.arguments = {"claim:from-program-path", "claim:first", "--flag", "claim:second"};
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(log_.count("store token from-program-path"), 1u) << "the program path counts too";
  EXPECT_EQ(log_.count("store token first"), 0u);

  // A second, separate set of fakes with an ordinary program path: now "first" is the earliest
  // link and "second" must be ignored.
  FakeApplication app;
  auto warmup = std::make_shared<CoreWarmup>();
  manage_desktop_controllers(app, warmup);
  ServiceLog log;
  FakeSetupPlatform platform(app, log);
  platform.arguments = {"/usr/bin/orvel-tavren-desktop", "claim:first", "claim:second"};
  TestThreads threads;
  ASSERT_TRUE(setup_desktop_app(app, platform,
                                std::make_shared<const StartupServices>(testing::recording_services(threads, log))));
  threads.join();
  EXPECT_EQ(log.count("store token first"), 1u);
  EXPECT_EQ(log.count("store token second"), 0u);
}

TEST_F(DesktopSetupTest, ClosingTheMainWindowHidesItAsThePreferencesSay) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no preferences file
    std::string label;
    bool hide;
  };
  // Hiding is the default: with no file or one that cannot be parsed the main window is hidden,
  // and only an explicit false closes it. A window with another label is not hidden, whatever the
  // default.
  const Case cases[] = {
      {"no file", std::nullopt, "main", true},
      {"hide on close", R"({"schema":"orvel-tavren-desktop-preferences.v3","launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"stable"})", "main", true},
      {"close on close", R"({"schema":"orvel-tavren-desktop-preferences.v3","launchAtLogin":false,"notifications":true,"hideOnClose":false,"updateChannel":"stable"})", "main", false},
      {"unreadable file", "{not json", "main", true},
      {"another window", std::nullopt, "other", false},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    if (test.file) {
      std::filesystem::create_directories(app.app_data_dir());
      // The stream is a temporary, so the file is written out and closed at the end of this
      // statement, before the preferences are read.
      std::ofstream(preferences_file_path(app)) << *test.file;
    }
    EXPECT_EQ(hide_main_window_on_close(app, test.label), test.hide) << test.name;
  }
}

TEST(DesktopControllersTest, TheNineControllersStartWithTheirInitialValues) {
  FakeApplication app;
  auto warmup = std::make_shared<CoreWarmup>();
  manage_desktop_controllers(app, warmup);
  auto& store = app.controllers();

  ASSERT_TRUE(store.get<SnapshotCache>());
  // An empty cache reads as no value, which differs from a snapshot without content.
  EXPECT_EQ(store.get<SnapshotCache>()->read(), std::nullopt);
  ASSERT_TRUE(store.get<CoreUpdateController>());
  EXPECT_EQ(store.get<CoreUpdateController>()->read_status(), make_default_core_update_status());
  EXPECT_FALSE(store.get<CoreUpdateController>()->take_rebind_pending());
  EXPECT_TRUE(store.get<CoreUpdateController>()->update_lock().try_lock());
  // Released again at once, because a mutex must not be destroyed while it is locked.
  store.get<CoreUpdateController>()->update_lock().unlock();
  ASSERT_TRUE(store.get<DesktopUpdateController>());
  const auto desktop = store.get<DesktopUpdateController>()->read_status();
  EXPECT_EQ(desktop, make_default_desktop_update_status("3.0.96"));
  EXPECT_EQ(desktop_update_status_to_json(desktop)["phase"], "idle");
  EXPECT_FALSE(store.get<DesktopUpdateController>()->is_busy());
  ASSERT_TRUE(store.get<UpdateCoordinator>());
  EXPECT_EQ(store.get<UpdateCoordinator>()->flags(), UpdateCoordinatorFlags{});
  ASSERT_TRUE(store.get<UpdateSessionController>());
  const auto session = update_session_to_json(store.get<UpdateSessionController>()->read());
  EXPECT_EQ(session["phase"], "idle");
  EXPECT_EQ(session["channel"], "stable");
  EXPECT_EQ(session["product"], "cli");
  EXPECT_FALSE(store.get<UpdateSessionController>()->is_busy());
  EXPECT_FALSE(store.get<UpdateSessionController>()->is_abandoned());
  ASSERT_TRUE(store.get<NavigationController>());
  EXPECT_EQ(store.get<NavigationController>()->allowed_dashboard_url(), std::nullopt);
  EXPECT_EQ(store.get<NavigationController>()->begin_hand_off().last_navigated_url(), std::nullopt);
  ASSERT_TRUE(store.get<CoreStatusReader>());
  EXPECT_EQ(store.get<CoreStatusReader>()->try_last_result(), std::nullopt);
  ASSERT_TRUE(store.get<ShellViewController>());
  EXPECT_EQ(store.get<ShellViewController>()->get(), ShellView::startup);
  // Compares pointers: the store has to hold the very object passed in, since others wait on that
  // one for the outcome.
  EXPECT_EQ(store.get<CoreWarmup>(), warmup) << "the warmup made before anything else";
  EXPECT_EQ(store.get<CoreWarmup>()->generation(), 0u);
  EXPECT_TRUE(std::holds_alternative<WarmupNotStarted>(store.get<CoreWarmup>()->wait_for_warmup_outcome()));

  // A type that was not registered gives a null pointer, so looking for these two before setup is
  // allowed.
  EXPECT_EQ(store.get<NativeFrontendUrl>(), nullptr) << "setup registers the front-end record";
  EXPECT_EQ(store.get<ShellWindow>(), nullptr) << "and the window";
}

TEST(DesktopControllersDeathTest, RegisteringTheControllersTwiceStopsTheProcess) {
  FakeApplication app;
  manage_desktop_controllers(app, std::make_shared<CoreWarmup>());
  // The second registration runs in a child process, so its end does not take the test program
  // with it. The text has to appear on the child's standard error.
  EXPECT_DEATH(manage_desktop_controllers(app, std::make_shared<CoreWarmup>()), "registered twice");
}

}  // namespace
}  // namespace tavren
