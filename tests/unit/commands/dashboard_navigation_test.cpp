/*
 * Checks how the application window is sent to the local dashboard: which addresses are accepted,
 * when a request counts as already served, and when it must yield to settings or an update. The
 * fixture registers a navigation controller, shell view, update session and recording window with
 * a fake application. Tests then compare the command's answer, the window's actions, the two
 * addresses the navigation controller remembers and the logged events. The outcome depends on what
 * the window shows or is loading, so tests set its address and commit or fail its loads between
 * requests. Further tests go through the dispatcher, a held main thread and the probe.
 */
#include "commands/dashboard_navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/dashboard_handoff.h"
#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/tray_actions.h"
#include "commands/ipc_dispatcher.h"
#include "support/fake_application.h"
#include "support/scoped_environment.h"
#include "unit/app/handoff_test_support.h"
#include "unit/app/shell_fakes.h"
#include "unit/commands/command_test_support.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnswerLog;
using testing::diagnostic_events;
using testing::diagnostic_log_text;
using testing::event_fields;
using testing::FakeApplication;
using testing::MainLoopApplication;
using testing::ManualRuntime;
using testing::RecordingOpener;
using testing::RecordingShellWindow;
using testing::ScopedVariable;

// The token's parts are distinctive, so that a test can tell whether any of it reached a text.
constexpr std::string_view secret_part = "SecretPartOfTheSession";
// Port and token both differ between the two addresses, so they belong to different sessions. Each
// token has three parts divided by dots; the refusal table adds a fourth to make one invalid.
const std::string dashboard = "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds." + std::string(secret_part) + ".Tail";
const std::string other_dashboard = "http://127.0.0.1:51000/?desktop_embed=1#tavren-token=tvds.other.Tail";

// Throws for a test address that does not parse instead of reading an empty result. Expected
// addresses go through here as well, so that both sides of a comparison are in the form href
// gives.
Url url_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) throw std::invalid_argument("test URL does not parse");
  return *url;
}

// The members are public because the refusal cases change the fixture through a
// DashboardNavigationTest reference, which a test body, being in a derived class, could not do
// with protected ones. The controllers are shared pointers, so the same ones can also be
// registered with another application.
class DashboardNavigationTest : public testing::ResponderMisuseGuard {
 public:
  DashboardNavigationTest() {
    app.controllers().manage(navigation);
    app.controllers().manage(shell);
    app.controllers().manage(sessions);
    // Registered under the ShellWindow type, because the command knows the window by that
    // interface and not by the recording class.
    app.controllers().manage<ShellWindow>(window);
  }

  CommandResult navigate(std::string_view url) { return desktop_navigate_to_dashboard(app, *navigation, url); }

  std::optional<std::string> allowed() const {
    const auto url = navigation->allowed_dashboard_url();
    return url ? std::optional<std::string>(url->href()) : std::nullopt;
  }
  // The hand-off begun here ends when the function returns, so none is left open when the test
  // makes its next request.
  std::optional<std::string> last_navigated() {
    auto hand_off = navigation->begin_hand_off();
    const auto& url = hand_off.last_navigated_url();
    return url ? std::optional<std::string>(url->href()) : std::nullopt;
  }
  std::vector<json> navigation_events() const { return diagnostic_events(app, "dashboard_navigation"); }
  // The events' fields but their durations, which every one of them carries.
  std::vector<json> navigation_event_fields() const {
    std::vector<json> fields;
    for (const auto& event : navigation_events()) {
      // Durations change from run to run, so their presence is checked and the field removed
      // before events are compared whole.
      auto without_duration = event_fields(event);
      EXPECT_TRUE(without_duration.contains("durationMs")) << event.dump();
      without_duration.erase("durationMs");
      fields.push_back(std::move(without_duration));
    }
    return fields;
  }
  // Counts from the start of the test, since the application's events are not cleared in between;
  // hence 1 and then 2 in the first test.
  std::size_t shell_view_events() const {
    std::size_t count = 0;
    for (const auto& event : app.events()) count += event.name == "desktop-shell-view" ? 1 : 0;
    return count;
  }

  FakeApplication app;
  std::shared_ptr<NavigationController> navigation =
      std::make_shared<NavigationController>(std::make_shared<RecordingOpener>());
  std::shared_ptr<ShellViewController> shell = std::make_shared<ShellViewController>();
  std::shared_ptr<UpdateSessionController> sessions = std::make_shared<UpdateSessionController>();
  std::shared_ptr<RecordingShellWindow> window = std::make_shared<RecordingShellWindow>();
  // Keeps the probe off in these tests even when the variable is set in the surrounding
  // environment.
  ScopedVariable probe{"ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS", nullptr};
  // The refusal cases set these two flags; the loop reads them after a case's arrange step and
  // applies them to that case's own application.
  bool no_window = false;
  bool main_thread_refuses = false;
};

TEST_F(DashboardNavigationTest, LoadsTheDashboardThenDeduplicatesTheSameRequest) {
  // Starting from settings makes the switch to the startup view visible: a successful request sets
  // the view and announces it once.
  shell->set(ShellView::settings);
  window->set_url("tavren://localhost/index.html");
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(window->actions(), std::vector<std::string>{"navigate:" + url_of(dashboard).href()})
      << "a load does not bring the window forward";
  EXPECT_EQ(allowed(), url_of(dashboard).href());
  EXPECT_EQ(last_navigated(), url_of(dashboard).href());
  EXPECT_EQ(shell->get(), ShellView::startup);
  EXPECT_EQ(shell_view_events(), 1u);

  window->clear_operations();
  shell->set(ShellView::diagnostics);
  // The recording window took on the address at once, so the window's address and the remembered
  // one both equal the request. The answer is still a success, but the window is brought forward
  // and the view reset instead of a new load.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "The local dashboard is already open in this window."));
  EXPECT_EQ(window->actions(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(shell->get(), ShellView::startup);
  EXPECT_EQ(shell_view_events(), 2u);

  // The user went elsewhere in the window meanwhile: the same address is loaded again.
  window->set_url(other_dashboard);
  window->clear_operations();
  // The remembered address still equals the request here; the window's own address is what shows
  // that a load is needed.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(window->actions(), std::vector<std::string>{"navigate:" + url_of(dashboard).href()});

  // After the window went back to the application's page both addresses are forgotten.
  navigation->clear_dashboard_urls();
  window->clear_operations();
  // Now it is the reverse: the window still shows the dashboard, but nothing is remembered. The
  // window's address alone does not make a request a duplicate.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(window->actions(), std::vector<std::string>{"navigate:" + url_of(dashboard).href()});

  const std::string loaded = "The Desktop WebView accepted the canonical authenticated loopback dashboard.";
  // Three loads and one duplicate, in the order of the requests; just the duplicate carries a
  // code.
  EXPECT_EQ(navigation_event_fields(),
            (std::vector<json>{
                {{"event", "dashboard_navigation"}, {"outcome", "succeeded"}, {"detail", loaded}},
                {{"event", "dashboard_navigation"},
                 {"outcome", "succeeded"},
                 {"code", "dashboard_navigation_deduplicated"},
                 {"detail", "Desktop ignored a duplicate request for the same authenticated loopback dashboard."}},
                {{"event", "dashboard_navigation"}, {"outcome", "succeeded"}, {"detail", loaded}},
                {{"event", "dashboard_navigation"}, {"outcome", "succeeded"}, {"detail", loaded}},
            }));
  EXPECT_EQ(diagnostic_log_text(app).find(secret_part), std::string::npos);
}

TEST_F(DashboardNavigationTest, ARequestWhileTheFirstLoadRunsIsTheSameNavigation) {
  // As in the web view: an accepted load shows only once it commits.
  window->commit_later(true);
  window->set_url("tavren://localhost/index.html");
  const std::string load = "navigate:" + url_of(dashboard).href();
  // After this request the window still has the native page as its address, with the dashboard
  // only loading. The second request must be recognised by the address being loaded, and the
  // third, after the commit, by the address shown.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "The local dashboard is already open in this window."));
  // Loads are counted instead of comparing the whole action list, because a duplicate brings the
  // window forward and so adds actions of its own.
  EXPECT_EQ(std::ranges::count(window->actions(), load), 1) << "the second request loaded the dashboard again";
  window->commit_load();
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "The local dashboard is already open in this window."));
  EXPECT_EQ(std::ranges::count(window->actions(), load), 1);

  // A load that ended without committing is no navigation any more: the next request loads again.
  window->set_url("tavren://localhost/index.html");
  window->clear_operations();
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  window->fail_load();
  // The failed load leaves the window on its old address with nothing loading, so the dashboard
  // has to be loaded again although it was requested before.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(std::ranges::count(window->actions(), load), 2);
  // Nor is a load of another dashboard that still runs.
  EXPECT_EQ(navigate(other_dashboard), make_command_result(true, "Opened Orvel Tavren."));
  // The window is loading the other dashboard when this request comes, so this is a third load and
  // not a repeat of the second.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(std::ranges::count(window->actions(), load), 3);

  const auto events = navigation_event_fields();
  // Seven requests were made above; the second and third are the duplicates, at index 1 and 2.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[1].value("code", ""), "dashboard_navigation_deduplicated");
  EXPECT_EQ(events[2].value("code", ""), "dashboard_navigation_deduplicated");
}

// The page's hand-off and its watcher's re-sends come while the window still shows the page. When a
// tray action has meanwhile sent the window to another route of the same session, the page's
// request for the home route must not take the window back there.
TEST_F(DashboardNavigationTest, ARequestWhileTheWindowLoadsAnotherRouteOfTheSessionLeavesThatRoute) {
  window->commit_later(true);
  window->set_url("tavren://localhost/index.html");
  auto inbox = url_of(dashboard);
  // Origin, query and token stay those of the dashboard and only the path changes, which makes
  // this another route of the same session.
  inbox.set_pathname("/inbox");
  const std::string home_load = "navigate:" + url_of(dashboard).href();
  const std::string inbox_load = "navigate:" + inbox.href();

  struct Case {
    const char* name;
    bool page_first;  // the page's hand-off came before the tray's
  };
  // With the tray first, the home route must not be loaded at all. With the page first, one home
  // load has already begun, and the tray's load replaces it.
  for (const Case& c : {Case{"tray before the page", false}, Case{"tray after the page", true}}) {
    SCOPED_TRACE(c.name);
    // Forgetting both addresses and ending the running load lets the second case start from the
    // same state as the first.
    navigation->clear_dashboard_urls();
    window->fail_load();
    window->clear_operations();
    if (c.page_first) {
      EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
    }
    ASSERT_TRUE(open_dashboard_in_window(app, dashboard, DashboardRoute::inbox).has_value());
    EXPECT_EQ(window->loading_url(), inbox.href());
    // The page's hand-off (or its watcher's re-send) while the inbox loads.
    EXPECT_EQ(navigate(dashboard), make_command_result(true, "The local dashboard is already open in this window."));
    // The repeat stands for a re-send by the watcher: answering the first request must not change
    // anything that would let the second one through.
    EXPECT_EQ(navigate(dashboard), make_command_result(true, "The local dashboard is already open in this window."));
    EXPECT_EQ(window->loading_url(), inbox.href());
    EXPECT_EQ(std::ranges::count(window->actions(), inbox_load), 1);
    EXPECT_EQ(std::ranges::count(window->actions(), home_load), c.page_first ? 1 : 0);
    // A request that was left aside is not recorded either; the inbox stays the last address the
    // window was sent to.
    EXPECT_EQ(last_navigated(), inbox.href());
  }
  // Another session's inbox is no such load: the page's session is loaded.
  navigation->clear_dashboard_urls();
  window->fail_load();
  window->clear_operations();
  // The route is the same as before, but port and token differ, so this load belongs to another
  // session and does not hold the page's request back.
  ASSERT_TRUE(open_dashboard_in_window(app, other_dashboard, DashboardRoute::inbox).has_value());
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(std::ranges::count(window->actions(), home_load), 1);
}

// The tray's "Settings…" while the page's hand-off is still loading the dashboard, with the page's
// watcher re-sending its hand-off before the page has seen the switch: the window goes back to the
// application's page and stays there, also for a re-send that is carried out only after the page
// has loaded again, and the start has handed it over once.
TEST_F(DashboardNavigationTest, ASettingsChoiceWhileThePagesDashboardLoadsIsNotTakenBack) {
  // The captured address is the one the window goes back to when settings are opened.
  auto native = std::make_shared<NativeFrontendUrl>();
  native->capture(url_of("tavren://localhost/"));
  app.controllers().manage(native);
  window->commit_later(true);
  window->set_url("tavren://localhost/");
  const std::string load = "navigate:" + url_of(dashboard).href();
  ASSERT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));

  // Settings belong to the application's own page, so opening them starts a load of that page
  // while the dashboard's has not committed. The new load has to take the place of the old one,
  // which the next check confirms.
  open_settings_screen(app);
  EXPECT_EQ(window->loading_url(), "tavren://localhost/") << "the dashboard's load would commit over settings";
  for (int resend = 0; resend < 3; ++resend) {
    EXPECT_EQ(navigate(dashboard), make_command_result(true, "The window is going back to the Desktop's own page."));
  }
  EXPECT_EQ(std::ranges::count(window->actions(), load), 1);
  EXPECT_EQ(window->loading_url(), "tavren://localhost/");
  EXPECT_EQ(shell->get(), ShellView::settings);

  window->commit_load();
  // The return has committed and no load is running any more, so the window's loading address can
  // no longer hold the request back. The view is still settings, and the request has to be left
  // all the same.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "The window is going back to the Desktop's own page."))
      << "a re-send the page being left had sent took the window from settings";
  EXPECT_EQ(std::ranges::count(window->actions(), load), 1);
  EXPECT_EQ(shell->get(), ShellView::settings);

  // The page's own start-up after "Back" hands the window over again.
  shell->set(ShellView::startup);
  // Only the shell view has changed since the re-send that was left, and now the same address is
  // loaded a second time.
  EXPECT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(std::ranges::count(window->actions(), load), 2);

  const auto events = navigation_event_fields();
  // The first load, three re-sends during the return, one after it, and the final load.
  ASSERT_EQ(events.size(), 6u);
  const json left = {{"event", "dashboard_navigation"},
                     {"outcome", "ignored"},
                     {"code", "native_frontend_returning"},
                     {"detail", "The window is going back to the Desktop's own page, so the dashboard hand-off was "
                                "left."}};
  for (std::size_t resend = 1; resend <= 4; ++resend) EXPECT_EQ(events[resend], left);
}

TEST_F(DashboardNavigationTest, RefusalsChangeNothingAndSayWhy) {
  const std::string rejected = "rejected";
  struct Case {
    const char* label;
    // May be null, in which case the address alone causes the refusal.
    std::function<void(DashboardNavigationTest&)> arrange;
    std::string url;
    CommandResult answer;
    json event;
    // True when the window was asked to load, even though it then refused.
    bool touches_window;
  };
  // The same sentence is expected in the answer and in the event's detail, so the user and the log
  // are given the same reason.
  auto refusal = [](std::string_view sentence) {
    return json{{"event", "dashboard_navigation"},
                {"outcome", "rejected"},
                {"code", "dashboard_url_invalid"},
                {"detail", sentence}};
  };
  // The addresses that use this token keep it valid and spoil one other part, so the refusal can
  // be put down to that part.
  const std::string token = "#tavren-token=tvds." + std::string(secret_part) + ".Tail";
  const json update_event = {{"event", "dashboard_navigation"},
                             {"outcome", "ignored"},
                             {"code", "update_session_active"},
                             {"detail", "An update is in progress, so the window stays on the update screen."}};
  const auto update_answer = make_failed_command_result("An update is in progress. The dashboard opens when it finishes.");
  // The phase is captured by value because the inner function runs long after update_in has
  // returned.
  auto update_in = [](UpdateSessionPhase phase) {
    return [phase](DashboardNavigationTest& test) {
      auto state = make_default_update_session();
      state.phase = phase;
      test.sessions->store(state);
    };
  };
  // The first three cases have a valid address and are held back by the update alone. The
  // oversized one is padded to exactly 8193 characters, however long the dashboard address is. The
  // path case uses /inbox, a route that the tray may open but the page's hand-off may not. The
  // last three again have a valid address and fail at the window, the web view and the main
  // thread.
  const Case cases[] = {
      {"update preparing", update_in(UpdateSessionPhase::preparing), dashboard, update_answer, update_event, false},
      {"update awaiting proof", update_in(UpdateSessionPhase::awaiting_proof), dashboard, update_answer, update_event,
       false},
      {"update running", update_in(UpdateSessionPhase::updating), dashboard, update_answer, update_event, false},
      {"too large", nullptr, dashboard + std::string(8193 - dashboard.size(), 'x'),
       make_failed_command_result(dashboard_handoff_too_large_text), refusal(dashboard_handoff_too_large_text), false},
      {"port 80", nullptr, "http://127.0.0.1:80/?desktop_embed=1" + token,
       make_failed_command_result(dashboard_handoff_port_text), refusal(dashboard_handoff_port_text), false},
      {"localhost", nullptr, "http://localhost:43117/?desktop_embed=1" + token,
       make_failed_command_result(dashboard_handoff_not_loopback_text), refusal(dashboard_handoff_not_loopback_text),
       false},
      {"https", nullptr, "https://127.0.0.1:43117/?desktop_embed=1" + token,
       make_failed_command_result(dashboard_handoff_not_loopback_text), refusal(dashboard_handoff_not_loopback_text),
       false},
      {"other path", nullptr, "http://127.0.0.1:43117/inbox?desktop_embed=1" + token,
       make_failed_command_result(dashboard_handoff_not_loopback_text), refusal(dashboard_handoff_not_loopback_text),
       false},
      {"user name", nullptr, "http://me@127.0.0.1:43117/?desktop_embed=1" + token,
       make_failed_command_result(dashboard_handoff_not_loopback_text), refusal(dashboard_handoff_not_loopback_text),
       false},
      {"extra query key", nullptr, "http://127.0.0.1:43117/?desktop_embed=1&debug=1" + token,
       make_failed_command_result(dashboard_handoff_query_text), refusal(dashboard_handoff_query_text), false},
      {"empty token", nullptr, "http://127.0.0.1:43117/?desktop_embed=1#tavren-token=",
       make_failed_command_result(dashboard_handoff_session_invalid_text), refusal(dashboard_handoff_session_invalid_text),
       false},
      {"token with a fourth part", nullptr, dashboard + ".more",
       make_failed_command_result(dashboard_handoff_session_invalid_text), refusal(dashboard_handoff_session_invalid_text),
       false},
      {"no window", [](DashboardNavigationTest& test) { test.no_window = true; }, dashboard,
       make_failed_command_result("The Orvel Tavren Desktop window is unavailable."),
       {{"event", "dashboard_navigation"},
        {"outcome", "failed"},
        {"code", "desktop_window_missing"},
        {"detail", "The main Desktop WebView was unavailable."}},
       false},
      {"web view refuses", [](DashboardNavigationTest& test) { test.window->accept_navigation(false); }, dashboard,
       make_failed_command_result("Orvel Tavren could not open the dashboard in this window."),
       {{"event", "dashboard_navigation"},
        {"outcome", "failed"},
        {"code", "webview_navigation_failed"},
        {"detail", "The Desktop WebView rejected the canonical loopback navigation request."}},
       true},
      {"main thread gone", [](DashboardNavigationTest& test) { test.main_thread_refuses = true; }, dashboard,
       make_failed_command_result("Orvel Tavren could not open the dashboard in this window."),
       {{"event", "dashboard_navigation"},
        {"outcome", "failed"},
        {"code", "dashboard_navigation_state_unavailable"},
        {"detail", "The Desktop navigation single-flight state was unavailable."}},
       false},
  };
  // Each case gets its own application, so its log and events start empty. The controllers are
  // shared between cases, so what a case can change in them is set back first.
  for (const auto& test : cases) {
    FakeApplication fresh;
    fresh.controllers().manage(navigation);
    fresh.controllers().manage(shell);
    fresh.controllers().manage(sessions);
    no_window = false;
    main_thread_refuses = false;
    sessions->store(make_default_update_session());
    window->accept_navigation(true);
    window->clear_operations();
    {
      // The addresses of an earlier navigation are planted here, so that the checks below can tell
      // unchanged from cleared. The block ends this hand-off before the command begins its own.
      auto hand_off = navigation->begin_hand_off();
      hand_off.exchange_allowed_dashboard_url(url_of(other_dashboard));
      hand_off.set_last_navigated_url(url_of(other_dashboard));
    }
    shell->set(ShellView::settings);
    // Runs after the resets, which would undo it, and before the window and the main thread are
    // set up, because those depend on its flags.
    if (test.arrange) test.arrange(*this);
    if (!no_window) fresh.controllers().manage<ShellWindow>(window);
    fresh.set_main_thread_runs(!main_thread_refuses);

    const auto answer = desktop_navigate_to_dashboard(fresh, *navigation, test.url);
    EXPECT_EQ(answer, test.answer) << test.label;
    EXPECT_EQ(answer.message.find(secret_part), std::string::npos) << test.label;
    // When the web view refuses, the window has been asked to load, yet both addresses must be
    // those from before, since the dashboard did not open.
    EXPECT_EQ(window->actions().empty(), !test.touches_window) << test.label;
    EXPECT_EQ(allowed(), url_of(other_dashboard).href()) << test.label << ": the filter admits what it admitted before";
    EXPECT_EQ(last_navigated(), url_of(other_dashboard).href()) << test.label;
    EXPECT_EQ(shell->get(), ShellView::settings) << test.label;
    EXPECT_TRUE(fresh.events().empty()) << test.label << ": the shell view was announced";

    const auto events = diagnostic_events(fresh, "dashboard_navigation");
    ASSERT_EQ(events.size(), 1u) << test.label;
    auto fields = event_fields(events.front());
    EXPECT_TRUE(fields.contains("durationMs")) << test.label;
    fields.erase("durationMs");
    EXPECT_EQ(fields, test.event) << test.label;
    EXPECT_EQ(diagnostic_log_text(fresh).find(secret_part), std::string::npos) << test.label;
  }
}

TEST_F(DashboardNavigationTest, AMissingAddressIsRejectedBeforeAnythingHappens) {
  ManualRuntime runtime;
  AnswerLog log;
  // The true returned here means that the dispatcher took the call, not that it succeeded. The
  // missing url is answered with a rejected call instead of a result with ok false, and neither
  // the window nor the log shows a trace of the command.
  ASSERT_TRUE(handle_ipc_invoke("desktop_navigate_to_dashboard", json::object(), app, log.responder(), runtime.runtime));
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_FALSE(log.answers().front().resolved);
  EXPECT_TRUE(window->operations().empty());
  EXPECT_TRUE(navigation_events().empty());

  AnswerLog loaded;
  ASSERT_TRUE(
      handle_ipc_invoke("desktop_navigate_to_dashboard", json{{"url", dashboard}}, app, loaded.responder(), runtime.runtime));
  // The runtime is not drained before this check, so the answer must have been given during the
  // call.
  ASSERT_EQ(loaded.answers().size(), 1u) << "the command answers before the dispatcher returns";
  EXPECT_EQ(loaded.answers().front(), (CallAnswer{true, R"({"ok":true,"message":"Opened Orvel Tavren."})"}));
}

// The command runs on the main thread; a worker that brings the window back to the application's
// page at the same moment waits for the main thread instead of holding the navigation lock.
TEST(DashboardNavigationMainThreadTest, RunsBesideAWorkerThatRestoresTheNativePage) {
  MainLoopApplication app;
  auto navigation = std::make_shared<NavigationController>(std::make_shared<RecordingOpener>());
  auto window = std::make_shared<RecordingShellWindow>();
  auto native = std::make_shared<NativeFrontendUrl>();
  native->capture(url_of("tavren://localhost/"));
  app.controllers().manage(navigation);
  app.controllers().manage(native);
  app.controllers().manage<ShellWindow>(window);
  app.controllers().manage(std::make_shared<ShellViewController>());

  // Holding the main thread lets both jobs queue up before either runs, so their meeting does not
  // depend on timing.
  const auto release = app.hold_main_thread();
  // Written on the main thread and read below only after the wait for the command has ended.
  std::optional<CommandResult> answer;
  auto command = app.run_later([&] { answer = desktop_navigate_to_dashboard(app, *navigation, dashboard); });
  // The worker's restore has to wait for the main thread. If it held the navigation lock
  // meanwhile, the command, which needs that lock on the main thread, could not finish and neither
  // would move on.
  auto worker = std::async(std::launch::async, [&] { restore_native_frontend(app); });
  // Two entries mean that the command and the worker's restore are both waiting, in that order.
  ASSERT_TRUE(app.wait_until_queued(2));
  release();
  testing::finish_or_abort(command, "the navigation command");
  testing::finish_or_abort(worker, "the restore beside it");
  EXPECT_EQ(answer, make_command_result(true, "Opened Orvel Tavren."));
  EXPECT_EQ(window->url(), "tavren://localhost/") << "the restore ran after the load";
  // Going back to the native page also withdraws the dashboard address that the load had allowed.
  EXPECT_EQ(navigation->allowed_dashboard_url(), std::nullopt);
  // The worker asked for the restore, but the window operations it causes have to run on the main
  // thread like those of the command.
  for (const auto& operation : window->operations()) {
    EXPECT_EQ(operation.thread, app.main_thread_id()) << operation.name << " ran off the main thread";
  }
}

#ifdef TAVREN_TEST_HOOKS
TEST_F(DashboardNavigationTest, TheProbeWatchesTheWindowAfterALoadWhenItsVariableIsSet) {
  // An empty value is enough, because the probe goes by whether the variable is set. This
  // overrides the fixture's own setting for the rest of the test.
  ScopedVariable enabled("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS", "");
  // Created before the request, so that the first line the probe writes is caught.
  testing::StderrCapture capture;
  ASSERT_EQ(navigate(dashboard), make_command_result(true, "Opened Orvel Tavren."));
  // The probe goes on watching after the command has answered, so the test waits for its time
  // line. The status line is written before that one and is complete by then.
  EXPECT_TRUE(capture.wait_for("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_MS=")) << capture.text();
  EXPECT_TRUE(capture.text().starts_with("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback\n"));
  EXPECT_EQ(capture.text().find(secret_part), std::string::npos);
}
#endif

}  // namespace
}  // namespace tavren
