// The tray's actions: the dashboard routes against the fake Core (a request overtaken by a newer
// one, a click during the warmup, a window that moved on, a Core too new, an update on screen, no
// tray), the icon and menu handlers, and the update check's hold on the update item.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/tray_actions.h"
#include "app/tray_navigation.h"
#include "app/tray_status.h"
#include "core/core_executable.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "tray_test_support.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::TrayFixture;

// Port and token are fixed so the expected addresses can be written out in full and compared
// exactly. The fixture hands the same pair to the fake Core, so a change here must be repeated in
// the three strings below.
constexpr std::uint16_t dashboard_port = 43123;
constexpr const char* token = "tvds.trayNavigation.Xy_z-09";
// A route changes only the path: home keeps the session address as it is, while inbox puts
// "/inbox" before the query and keeps both query and fragment.
const std::string session_url = "http://127.0.0.1:43123/?desktop_embed=1#tavren-token=tvds.trayNavigation.Xy_z-09";
const std::string home_address = "http://127.0.0.1:43123/?desktop_embed=1#tavren-token=tvds.trayNavigation.Xy_z-09";
const std::string inbox_address =
    "http://127.0.0.1:43123/inbox?desktop_embed=1#tavren-token=tvds.trayNavigation.Xy_z-09";

// Stands for the outcome of a finished warmup and is handed straight to the tray's state, without
// running the fake Core. A test can therefore tell from the fake Core's invocation count whether a
// click asked the Core again or used this one.
CoreBootstrap ready_bootstrap() {
  CoreBootstrap bootstrap;
  bootstrap.schema = std::string(core_bootstrap_schema);
  bootstrap.core_version = "3.0.193";
  bootstrap.status = RuntimeStatus::ready;
  bootstrap.protection.state = ProtectionState::protected_;
  bootstrap.daemon.running = true;
  bootstrap.dashboard.session_url = session_url;
  return bootstrap;
}

// The addresses the window was asked to load, in order.
std::vector<std::string> loaded_addresses(const testing::RecordingShellWindow& window) {
  // "navigate:" is nine characters long, so substr(9) leaves the bare address. Other recorded
  // actions, such as "show" or "eval:...", are skipped.
  std::vector<std::string> found;
  for (const auto& action : window.actions()) {
    if (action.starts_with("navigate:")) found.push_back(action.substr(9));
  }
  return found;
}

// The tray with the fake Core as the Core (its dashboard on a fixed port and token) and the
// warmup finished.
class TrayNavigationTest : public ::testing::Test {
 protected:
  TrayNavigationTest() {
    // The warmup is published as ready before any test body runs, so a click on this tray finds an
    // outcome and need not wait. Tests that need a running warmup build their own TrayFixture.
    core_.dashboard(dashboard_port, std::string(token));
    tray_.warmup->publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::override, 0);
  }

  // Only the start of the request happens on the main thread; the bootstrap and the navigation run
  // on a thread of tray_.threads. A test must join those threads before it reads navigations or
  // events, unless it expects that none was started.
  void click(DashboardRoute route) {
    tray_.on_main_thread([&] { open_dashboard_route(tray_.app, route); });
  }
  std::vector<std::string> navigations() const { return loaded_addresses(*tray_.window); }
  // Waits until a navigation thread has taken the refresh lock.
  void wait_for_refresh_lock_taken() {
    // The deadline turns a navigation that never starts into a test failure instead of a hang.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // Getting the lock here means no navigation holds it yet, so it is released at once and
      // tried again a millisecond later. Keeping it through the sleep would block the very thread
      // this waits for.
      std::unique_lock lock(tray_.tray->refresh_lock(), std::try_to_lock);
      if (!lock.owns_lock()) return;
      lock.unlock();
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no navigation took the refresh lock";
  }
  // The count runs over the whole life of the fake Core, so a test that clicks more than once
  // compares it with a value read before the click.
  std::size_t bootstraps() const { return core_.invocations(FakeCoreCommand::bootstrap).size(); }

  // The order of these members matters: the fake Core lives in the directory, the environment
  // points at the fake Core, and the tray runs with that environment. Destruction goes the other
  // way, so the tray is gone before the Core it uses.
  testing::TempDir directory_;
  FakeCore core_{directory_.path()};
  testing::ScopedFakeCoreEnvironment environment_{core_};
  TrayFixture tray_;
};

// Both routes run on the same fixture, one after the other, which also shows that a finished
// navigation does not stand in the way of the next.
TEST_F(TrayNavigationTest, AClickAfterTheWarmupBootstrapsAnewAndOpensTheRoute) {
  struct Case {
    DashboardRoute route;
    const std::string& address;
    const char* name;
  };
  for (const auto& test : {Case{DashboardRoute::home, home_address, "home"}, Case{DashboardRoute::inbox, inbox_address, "inbox"}}) {
    // The first case leaves the window on the home route. Going back to the page address and
    // clearing the recorded operations gives the second case the same start, so navigations()
    // holds just its own address.
    tray_.window->set_url(TrayFixture::page_url);
    tray_.window->clear_operations();
    // Both counters are read before the click because they keep growing: the second case starts
    // from the values the first one left.
    const std::size_t before = bootstraps();
    const std::uint64_t generation = tray_.warmup->generation();
    click(test.route);
    tray_.threads.join();

    EXPECT_EQ(bootstraps(), before + 1) << test.name;
    EXPECT_EQ(tray_.warmup->generation(), generation + 1) << test.name << ": stored as the shared outcome";
    EXPECT_EQ(navigations(), std::vector<std::string>{test.address}) << test.name;
    // Events are not cleared between the cases, so the last one belongs to this click; after the
    // loop there are two in all.
    const auto events = tray_.events("tray_navigation");
    ASSERT_FALSE(events.empty());
    const auto& event = events.back();
    EXPECT_EQ(event["outcome"], "succeeded");
    EXPECT_EQ(event["runtimeSelection"], test.name);
    EXPECT_EQ(event["phase"], "native_control_center");
    EXPECT_EQ(event["coreVersion"], "3.0.193");
    EXPECT_EQ(event["detail"], "Desktop opened the requested dashboard route.");
    EXPECT_TRUE(event.contains("durationMs"));
    // A success carries a duration and no code. The failed navigation to a Core too new, tested
    // further down, carries a code and no duration.
    EXPECT_FALSE(event.contains("code"));
  }
  EXPECT_EQ(tray_.events("tray_navigation").size(), 2u);
  EXPECT_NE(tray_.status->text(), "Starting local protection") << "the bootstrap refreshed the tray";
}

TEST_F(TrayNavigationTest, OfTwoQuickClicksOnlyTheSecondNavigates) {
  // The slow reply keeps the first request unfinished while the second click comes in. With a
  // quick reply the first could navigate before it was overtaken.
  core_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(2s));
  click(DashboardRoute::home);
  click(DashboardRoute::inbox);
  tray_.threads.join();

  EXPECT_EQ(navigations(), std::vector<std::string>{inbox_address});
  const auto events = tray_.events("tray_navigation");
  ASSERT_EQ(events.size(), 1u) << "the overtaken request ends without an event";
  EXPECT_EQ(events[0]["runtimeSelection"], "inbox");
  // Each accepted click raises the sequence by one, so two clicks end at 2, and the request that
  // got number 1 is no longer the newest.
  EXPECT_EQ(tray_.tray->navigation_sequence(), 2u);
}

TEST_F(TrayNavigationTest, AClickDuringTheWarmupUsesItsOutcome) {
  // An application whose warmup still runs.
  TrayFixture during;
  // The fixture's own tray has already finished its warmup, so a second one is put into the
  // running state here. It shares the process environment, so a Core run it caused would show up
  // in bootstraps().
  ASSERT_TRUE(during.warmup->mark_warmup_running());
  during.on_main_thread([&] { open_dashboard_route(during.app, DashboardRoute::inbox); });
  {
    // The same wait as wait_for_refresh_lock_taken, written out because that helper watches the
    // lock of the fixture's tray and not of this one.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      std::unique_lock lock(during.tray->refresh_lock(), std::try_to_lock);
      if (!lock.owns_lock()) break;
      lock.unlock();
      std::this_thread::sleep_for(1ms);
    }
  }
  std::this_thread::sleep_for(1s);  // the thread only has to see the warmup running
  // The outcome has to be published before the join, since the navigation thread is waiting for
  // it. With no bootstrap counted, the inbox address can only come from the session address given
  // here.
  during.warmup->publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::override, 10);
  during.threads.join();

  EXPECT_EQ(bootstraps(), 0u) << "no second bootstrap";
  EXPECT_EQ(loaded_addresses(*during.window), std::vector<std::string>{inbox_address});
  EXPECT_EQ(during.events("tray_navigation").size(), 1u);
}

TEST_F(TrayNavigationTest, AClickWhileThePreviousRouteStillLoadsStillNavigates) {
  // The web view shows an accepted address only once its load commits.
  tray_.window->commit_later(true);
  click(DashboardRoute::home);
  tray_.threads.join();
  ASSERT_EQ(navigations(), std::vector<std::string>{home_address});
  ASSERT_EQ(tray_.window->url(), TrayFixture::page_url) << "the home route is still loading";

  // The delay and the wait for the lock place the commit in the middle of the second request: the
  // window is on the page address at the click and on the home route when the bootstrap returns.
  // That change comes from the tray's own earlier navigation, so it must not cancel the inbox
  // request.
  core_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(2s));
  click(DashboardRoute::inbox);
  wait_for_refresh_lock_taken();
  tray_.window->commit_load();  // the home route arrives while the inbox's bootstrap runs
  tray_.threads.join();

  EXPECT_EQ(navigations(), (std::vector<std::string>{home_address, inbox_address}));
  EXPECT_EQ(tray_.events("tray_navigation").size(), 2u);
}

TEST_F(TrayNavigationTest, AWindowThatMovedOnStaysWhereItIsButTheTrayIsRefreshed) {
  core_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(2s));
  // The address may change only after the request has begun and before its bootstrap returns.
  // Waiting for the lock ensures the first, the two-second reply the second.
  click(DashboardRoute::inbox);
  wait_for_refresh_lock_taken();
  // The new address carries another session's token and was not loaded by the tray, so the request
  // gives up its navigation. It ends without an event, yet the bootstrap it ran still updates the
  // status line.
  tray_.window->set_url("http://127.0.0.1:43123/?desktop_embed=1#tavren-token=tvds.other.session");
  tray_.threads.join();

  EXPECT_TRUE(navigations().empty());
  EXPECT_TRUE(tray_.events("tray_navigation").empty());
  EXPECT_EQ(tray_.status->text(), "Protected") << "the fake Core's ready reply was shown";
  EXPECT_EQ(bootstraps(), 1u);
}

TEST_F(TrayNavigationTest, ACoreTooNewShowsCoreUpdateRequiredAndRecordsItsCode) {
  // The warmup outcome in the fixture says 3.0.193, so the failure can only come from the
  // bootstrap that the click itself runs.
  core_.core_version("4.0.0");
  click(DashboardRoute::home);
  tray_.threads.join();

  EXPECT_EQ(tray_.status->text(), "Core update required");
  EXPECT_EQ(tray_.icon->tooltip(), "Orvel Tavren — Core update required");
  EXPECT_TRUE(navigations().empty());
  const auto events = tray_.events("tray_navigation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "failed");
  EXPECT_EQ(events[0]["code"], "core_unsupported_version");
  EXPECT_EQ(events[0]["runtimeSelection"], "home");
  // A failed Core call is recorded with the command and its time limit.
  EXPECT_EQ(events[0]["command"], "desktop bootstrap --json");
  EXPECT_EQ(events[0]["timeoutMs"], 75000);
  EXPECT_FALSE(events[0].contains("durationMs"));
}

TEST_F(TrayNavigationTest, ACoreWithoutADashboardSessionIsAFailedNavigation) {
  // The patch removes just the session address and leaves the rest of the reply usable. The
  // bootstrap itself succeeds, and the navigation fails because there is no address to build the
  // route from.
  core_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"dashboard", {{"sessionUrl", nullptr}}}}));
  click(DashboardRoute::home);
  tray_.threads.join();
  const auto events = tray_.events("tray_navigation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"], "tray_dashboard_navigation_failed");
  EXPECT_EQ(events[0]["detail"], "Core did not return an authenticated dashboard session.");
  EXPECT_TRUE(navigations().empty());
}

TEST_F(TrayNavigationTest, DuringAnUpdateSessionOnlyTheAlertShows) {
  // A session waiting for its proof must not be navigated away from. The window is brought forward
  // and the alert runs inside the page, all during the click, so there is no thread to join.
  auto session = make_default_update_session();
  session.phase = UpdateSessionPhase::awaiting_proof;
  tray_.sessions->store(session);
  click(DashboardRoute::home);
  EXPECT_EQ(tray_.window->actions(),
            (std::vector<std::string>{"show", "unminimize", "focus",
                                      "eval:window.alert('An update is open. Finish or close the update, then choose "
                                      "Review approvals again to open your inbox.');"}));
  EXPECT_EQ(tray_.threads.started(), 0);
  // The sequence stays at 0: a click turned away here does not count as a request and could not
  // overtake one that is under way.
  EXPECT_EQ(tray_.tray->navigation_sequence(), 0u);
  EXPECT_TRUE(tray_.events("tray_navigation").empty());
}

TEST_F(TrayNavigationTest, AnUnreadableWindowIsRecordedAndNothingStarts) {
  // Without a current address a request could not tell later whether the window had moved on, so
  // it is refused before a thread starts. The event is written during the click and can be read
  // without a join.
  tray_.window->set_url(std::nullopt);
  click(DashboardRoute::inbox);
  EXPECT_EQ(tray_.threads.started(), 0);
  const auto events = tray_.events("tray_navigation");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"], "tray_dashboard_target_unavailable");
  EXPECT_EQ(events[0]["detail"], "Desktop could not read the current window. Try the tray action again.");
  EXPECT_EQ(events[0]["runtimeSelection"], "inbox");
}

TEST_F(TrayNavigationTest, WithoutATrayTheInboxActionStillNavigates) {
  // The argument false builds the fixture without a tray. The fake Core of the test class is still
  // in the environment and answers the bootstrap, which is why the usual inbox address comes out.
  TrayFixture untrayed(false);
  untrayed.warmup->publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::override, 0);
  untrayed.on_main_thread([&] { open_inbox_on_main_thread(untrayed.app); });
  untrayed.threads.join();
  EXPECT_EQ(loaded_addresses(*untrayed.window), std::vector<std::string>{inbox_address});
  EXPECT_EQ(untrayed.events("tray_navigation").size(), 1u);
}

TEST_F(TrayNavigationTest, TheDecisionNotificationsInboxActionOpensTheInbox) {
  // The choice is set before the refresh, because the notification sent by the refresh is answered
  // with it.
  tray_.app.notifications.choose_inbox();
  // The slots are shared beyond this test, so the end of the wait is a return to this count and
  // not to zero.
  const unsigned waiters_before = notification_action_slots().live();
  CoreBootstrap pending = ready_bootstrap();
  ApprovalRequest request;
  request.id = "approval-1";
  request.created_at = "2025-03-01T09:00:00Z";
  pending.pending_approvals = {request};
  refresh_tray_from_snapshot(tray_.app, pending);
  ASSERT_EQ(tray_.app.notifications.titles(), std::vector<std::string>{"Orvel Tavren needs a decision [inbox]"});

  const auto until = std::chrono::steady_clock::now() + 30s;
  // The inbox action arrives some time after the refresh has returned. A join at this point could
  // find no navigation thread yet, so the event is awaited first.
  while (tray_.events("tray_navigation").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  tray_.threads.join();
  // The waiter behind the notification gives its slot back when it is done. Waiting for that keeps
  // it from outliving the fixture; both loops share one deadline of 30 seconds.
  while (notification_action_slots().live() != waiters_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(navigations(), std::vector<std::string>{inbox_address});
}

// A main window that also records the app menu's operations; its maximized state is the test's.
class MenuWindow final : public testing::RecordingShellWindow {
 public:
  bool minimize() override { return note("minimize"); }
  bool maximize() override { return note("maximize"); }
  bool unmaximize() override { return note("unmaximize"); }
  // An empty value means that the state could not be read, which the zoom item has to cope with.
  std::optional<bool> is_maximized() override { return maximized; }
  bool close() override { return note("close"); }
  std::optional<bool> maximized = false;
  std::vector<std::string> menu_operations;

 private:
  // Operations go into their own list, apart from the actions() of the base class, so showing or
  // navigating the window does not mix with the menu's work. Returning true reports each operation
  // as successful.
  bool note(std::string operation) {
    menu_operations.push_back(std::move(operation));
    return true;
  }
};

TEST(TrayActionsTest, OnlyALeftClickOnTheIconBringsTheWindowForward) {
  struct Case {
    TrayIconEvent event;
    std::vector<std::string> operations;
  };
  const std::vector<std::string> forward = {"show", "unminimize", "focus"};
  for (const auto& test : {Case{TrayIconEvent::left_click, forward}, Case{TrayIconEvent::left_press, {}},
                           Case{TrayIconEvent::right_click, {}}, Case{TrayIconEvent::middle_click, {}},
                           Case{TrayIconEvent::double_click, {}}, Case{TrayIconEvent::hover, {}}}) {
    // A new fixture for each event keeps one case's operations out of the next; clearing them
    // drops anything recorded while the tray was built.
    TrayFixture tray;
    tray.window->clear_operations();
    tray.on_main_thread([&] { handle_tray_icon_event(tray.app, test.event); });
    EXPECT_EQ(tray.window->actions(), test.operations) << static_cast<int>(test.event);
  }
}

TEST(TrayActionsTest, TheMenusDispatchOnTheIdAlone) {
  // An empty exit_code means that the exit callback must not be called, which differs from a call
  // with 0. The rows pair ids with both menus: "quit" ends the application from the tray but does
  // nothing from the app menu, and "app-menu-settings" works the other way round. Zoom restores
  // the window only when it is known to be maximized; an unreadable state maximizes.
  struct Case {
    const char* id;
    bool app_menu;
    std::optional<bool> maximized;
    std::vector<std::string> window_operations;
    std::optional<int> exit_code;
    bool settings_shown;
    int threads;
  };
  const Case cases[] = {
      {"quit", false, false, {}, 0, false, 0},
      {"route-home", false, false, {}, {}, false, 1},
      {"route-inbox", false, false, {}, {}, false, 1},
      {"desktop-settings", false, false, {}, {}, true, 0},
      {"status", false, false, {}, {}, false, 0},
      {"app-menu-settings", false, false, {}, {}, false, 0},
      {"app-menu-settings", true, false, {}, {}, true, 0},
      {"app-menu-minimize", true, false, {"minimize"}, {}, false, 0},
      {"app-menu-zoom", true, true, {"unmaximize"}, {}, false, 0},
      {"app-menu-zoom", true, false, {"maximize"}, {}, false, 0},
      {"app-menu-zoom", true, std::nullopt, {"maximize"}, {}, false, 0},
      {"app-menu-close", true, false, {"close"}, {}, false, 0},
      {"quit", true, false, {}, {}, false, 0},
      {"copy", true, false, {}, {}, false, 0},
  };
  for (const auto& test : cases) {
    auto window = std::make_shared<MenuWindow>();
    window->maximized = test.maximized;
    TrayFixture tray(true, window);
    tray.warmup->publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::override, 0);
    std::optional<int> exit_code;
    tray.on_main_thread([&] {
      if (test.app_menu) {
        handle_app_menu_event(tray.app, test.id);
      } else {
        // The exit goes through a callback, so the test can note the code without ending the
        // process.
        handle_tray_menu_event(tray.app, test.id, [&](int code) { exit_code = code; });
      }
    });
    tray.threads.join();
    const std::string name = std::string(test.id) + (test.app_menu ? " (app menu)" : " (tray)");
    EXPECT_EQ(window->menu_operations, test.window_operations) << name;
    EXPECT_EQ(exit_code, test.exit_code) << name;
    EXPECT_EQ(tray.threads.started(), test.threads) << name;
    // Opening the settings has two effects that must agree: the event that tells the page and the
    // view kept in the shell state. Both are checked, also for the rows where neither may happen.
    bool settings = false;
    for (const auto& event : tray.app.events()) settings |= event.name == "desktop-shell-view" && event.payload == "settings";
    EXPECT_EQ(settings, test.settings_shown) << name;
    EXPECT_EQ(tray.shell->get() == ShellView::settings, test.settings_shown) << name;
  }
}

// The tray without a Core override, its update check's workers held until the test runs them.
struct HeldCheckTray {
  HeldCheckTray() {
    // Work that would get its own thread is put into the list instead, so a test decides when it
    // runs, or that it never does. The lambda holds this object's address, so the object must stay
    // where it was built.
    tray.workers->start_thread = [this](TrayWork work) { held.push_back(std::move(work)); };
  }
  // A null value removes the variable, and being declared first it does so before the tray is
  // built. With a usable override the update item would be managed externally.
  testing::ScopedVariable no_override{std::string(core_override_variable), nullptr};
  TrayFixture tray;
  std::vector<TrayWork> held;  // dropped before the tray
};

TEST(TrayActionsTest, CheckForUpdatesRunsOneWorkerAndGivesTheItemBackWhenItFails) {
  // Nothing resolves on the main thread: the worker is held until both clicks are in.
  HeldCheckTray held_tray;
  // The binding is a reference to held_tray itself, its names following the order of the members.
  auto& [no_override, tray, held] = held_tray;
  tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
  EXPECT_EQ(tray.core_update->text(), "Checking for updates…");
  EXPECT_FALSE(tray.core_update->enabled());
  EXPECT_TRUE(tray.tray->is_tray_update_running());
  // The first click has claimed the update, so this one adds no work to the list. It still
  // restores the front end, which makes two restore events from two clicks.
  tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
  ASSERT_EQ(held.size(), 1u) << "the second click only brings the front end forward";
  EXPECT_EQ(tray.events("native_frontend_restore").size(), 2u);

  // While the check runs, the refresh leaves the item alone.
  refresh_tray_update_item(tray.app);
  EXPECT_EQ(tray.core_update->text(), "Checking for updates…");

  // Moving the work out leaves an empty element behind in the list. That is why the next accepted
  // click makes its size 2 and not 1.
  std::thread worker(std::move(held[0]));
  worker.join();
  std::vector<nlohmann::json> sessions;
  for (const auto& event : tray.app.events()) {
    if (event.name == "desktop-update-session") sessions.push_back(event.payload);
  }
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["phase"], "preparing");
  EXPECT_EQ(sessions[0]["percent"], 6);
  EXPECT_EQ(sessions[0]["title"], "Checking for updates");
  EXPECT_EQ(sessions[0]["detail"], "Looking for a newer Desktop app and Tavren CLI.");
  EXPECT_EQ(sessions[0]["product"], "cli");
  EXPECT_EQ(sessions[1]["phase"], "failed");
  EXPECT_EQ(sessions[1]["error"], "Checking for updates is not available in this build yet.");
  EXPECT_FALSE(tray.tray->is_tray_update_running());
  EXPECT_EQ(tray.core_update->text(), "Check for Updates…");
  EXPECT_TRUE(tray.core_update->enabled());

  // A worker dropped before it ran gives the item back too.
  tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(tray.tray->is_tray_update_running());
  // Destroying work that never ran releases its claim on the update item. Without that the item
  // would stay disabled with "Checking for updates…" for good.
  held.clear();
  EXPECT_FALSE(tray.tray->is_tray_update_running());
  EXPECT_EQ(tray.core_update->text(), "Check for Updates…");
}

TEST(TrayActionsTest, CheckForUpdatesLeavesASessionThatIsShownOrRunsAsItIs) {
  // Either sign of a session is enough to stop a check. The third row has a finished phase and is
  // held back by the busy claim alone; the fourth has no claim and is held back by its phase
  // alone.
  struct Case {
    const char* name;
    UpdateSessionPhase phase;
    UpdateProduct product;
    bool busy;
  };
  const Case cases[] = {
      {"a Core session waiting for the password", UpdateSessionPhase::awaiting_proof, UpdateProduct::cli, true},
      {"a Core session updating", UpdateSessionPhase::updating, UpdateProduct::cli, true},
      {"a session claimed, nothing published yet", UpdateSessionPhase::succeeded, UpdateProduct::cli, true},
      {"the Desktop installing", UpdateSessionPhase::updating, UpdateProduct::desktop, false},
  };
  for (const auto& test : cases) {
    HeldCheckTray held_tray;
    auto& [no_override, tray, held] = held_tray;
    UpdateSessionState shown = make_default_update_session();
    shown.phase = test.phase;
    shown.product = test.product;
    shown.proof_method = test.phase == UpdateSessionPhase::awaiting_proof ? ApprovalGateMode::password
                                                                           : ApprovalGateMode::none;
    // The percent and title are unlike those a check would publish, so the comparison below would
    // notice even a short-lived check that overwrote the session.
    shown.percent = 12;
    shown.title = "On screen";
    if (test.busy) {
      ASSERT_TRUE(tray.sessions->try_claim_busy());
    }
    tray.sessions->store(shown);

    tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
    // The app menu's item follows the same path, so it too starts nothing and adds the second
    // restore event.
    tray.on_main_thread([&] { handle_app_menu_event(tray.app, app_menu_check_updates_id); });

    EXPECT_TRUE(held.empty()) << test.name << ": no check starts";
    EXPECT_EQ(read_update_session(*tray.sessions), shown) << test.name;
    EXPECT_FALSE(tray.tray->is_tray_update_running()) << test.name;
    EXPECT_EQ(tray.core_update->text(), "Check for Updates…") << test.name;
    EXPECT_EQ(tray.events("native_frontend_restore").size(), 2u) << test.name << ": the window comes forward";
    EXPECT_EQ(tray.sessions->is_busy(), test.busy) << test.name;
  }
}

TEST(TrayActionsTest, ACheckWhoseWorkerFindsASessionBegunSinceTheClickPublishesNothing) {
  HeldCheckTray held_tray;
  auto& [no_override, tray, held] = held_tray;
  tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
  ASSERT_EQ(held.size(), 1u);
  // The page begins a Core session before the worker runs.
  ASSERT_TRUE(tray.sessions->try_claim_busy());
  UpdateSessionState waiting = make_default_update_session();
  waiting.phase = UpdateSessionPhase::awaiting_proof;
  waiting.proof_method = ApprovalGateMode::password;
  tray.sessions->store(waiting);

  std::thread worker(std::move(held[0]));
  worker.join();
  tray.settle();
  EXPECT_EQ(read_update_session(*tray.sessions), waiting);
  for (const auto& event : tray.app.events()) EXPECT_NE(event.name, "desktop-update-session");
  // Staying silent does not excuse the worker from giving the update item back.
  EXPECT_FALSE(tray.tray->is_tray_update_running());
  EXPECT_EQ(tray.core_update->text(), "Check for Updates…");
  EXPECT_TRUE(tray.core_update->enabled());
}

TEST(TrayActionsTest, ACheckAfterAnAbandonedSessionIsShown) {
  HeldCheckTray held_tray;
  auto& [no_override, tray, held] = held_tray;
  // The user kept the current version; that session's worker has ended since.
  ASSERT_TRUE(tray.sessions->try_claim_busy());
  tray.sessions->mark_abandoned();
  tray.sessions->store(make_failed_update_session("stable", ApprovalGateMode::password, 12, std::nullopt,
                                                  std::nullopt, UpdateProduct::cli, "Kept the current version."));
  tray.sessions->release_busy();

  tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
  ASSERT_EQ(held.size(), 1u);
  std::thread worker(std::move(held[0]));
  worker.join();
  std::vector<std::string> phases;
  for (const auto& event : tray.app.events()) {
    if (event.name == "desktop-update-session") phases.push_back(event.payload["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "failed"}));
  // The stored error is now the check's own, so "Kept the current version." has been replaced and
  // not just covered by events.
  EXPECT_EQ(read_update_session(*tray.sessions).error, "Checking for updates is not available in this build yet.");
}

TEST(TrayActionsTest, WithoutATrayCheckForUpdatesOnlyBringsTheFrontEndForward) {
  TrayFixture tray(false);
  // Without a tray there is no update item to claim or give back, so the click ends after
  // restoring the front end.
  tray.on_main_thread([&] { start_update_check_from_menu(tray.app); });
  EXPECT_EQ(tray.threads.started(), 0);
  EXPECT_EQ(tray.events("native_frontend_restore").size(), 1u);
}

}  // namespace
}  // namespace tavren
