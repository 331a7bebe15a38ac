// The desktop application started for real inside a private desktop session (Xvfb, session bus,
// notification server, tray): first the program itself with the fake Core as its Core and a home
// of its own, then the same composition inside this process, where the page can be read.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QWebEnginePage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/application_context.h"
#include "core/core_executable.h"
#include "shell/app_scheme.h"
#include "startup/background_threads.h"
#include "shell/desktop_application.h"
#include "shell/main_window.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "app_process.h"
#include "support/devtools_client.h"
#include "support/fake_core.h"
#include "support/loopback_http_server.h"
#include "support/page_script.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "x11_window.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::LoopbackReply;
using testing::preferences_closing_window;
using testing::RunningApp;
using testing::TempDir;
using testing::wait_until;
using testing::window_contrast;

std::set<int> child_processes(qint64 pid) {
  std::set<int> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) children.insert(child);
  }
  return children;
}

bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST(AppProcessTest, TheAppShowsItsPageWarmsTheCoreUpOnceAndRecordsItsStart) {
  AppHome home;
  RunningApp app(home);
  ASSERT_TRUE(app.running());

  ASSERT_TRUE(eventually([&] { return home.event("post_start_health", "succeeded").has_value(); }))
      << "log: " << home.log_path();
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; })) << "one visible main window";

  // The page has painted: the window is no longer one flat colour.
  fs::create_directories(TAVREN_E2E_SCREENSHOT_DIR);
  const fs::path screenshot = fs::path(TAVREN_E2E_SCREENSHOT_DIR) / "app-start.png";
  double contrast = 0;
  EXPECT_TRUE(eventually([&] { return (contrast = window_contrast(app.windows().at(0), screenshot)) > 0.02; }, 30s))
      << "the window stayed blank (" << contrast << "): " << screenshot;

  const auto events = home.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "desktop_launch");
  EXPECT_EQ(events.front()["outcome"], "started");
  EXPECT_EQ(events.front()["phase"], "native_setup");
  const auto warmup = home.event("core_warmup", "succeeded");
  ASSERT_TRUE(warmup);
  EXPECT_EQ((*warmup)["runtimeKind"], "override");
  EXPECT_EQ((*warmup)["coreVersion"], "3.0.193");
  EXPECT_EQ((*warmup)["command"], "desktop bootstrap --json");
  const auto health = home.event("post_start_health", "succeeded");
  EXPECT_EQ((*health)["coreVersion"], "3.0.193");
  EXPECT_TRUE(home.event("native_frontend_capture", "succeeded")) << "the page's origin is kept for restores";
  EXPECT_FALSE(home.event("native_frontend_capture", "failed"));
  const std::set<std::string> start_events = {"desktop_launch", "main_window",     "app_menu",         "system_tray",
                                               "native_frontend_capture", "core_warmup", "post_start_health"};
  for (const auto& event : events) {
    if (!start_events.contains(event.value("event", ""))) continue;
    EXPECT_NE(event.value("outcome", ""), "failed") << event.dump();
    EXPECT_NE(event.value("outcome", ""), "unavailable") << event.dump();
  }

  const auto bootstraps = home.fake().invocations(FakeCoreCommand::bootstrap);
  ASSERT_EQ(bootstraps.size(), 1u) << "one shared bootstrap for everybody";
  EXPECT_EQ(bootstraps[0].desktop_env, "1");
  EXPECT_TRUE(bootstraps[0].inherited_fds.empty());
}

// The Core's local dashboard as the test serves it: one flat colour over the whole window, so a
// screenshot tells it from the desktop's own page.
constexpr const char* dashboard_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Local dashboard</title>"
    "<style>html, body { margin: 0; height: 100%; background: #12c48b; }</style></head>"
    "<body></body></html>";
constexpr testing::MeanColour dashboard_colour{0x12, 0xc4, 0x8b};
// The session token that the fake Core hands out; its parts are distinctive, so that a search
// finds any piece of it.
constexpr std::string_view session_token_secret = "Kq7Lm3xZ9vKp2Wn8Rt4Yb6";
const std::string session_token = "tvds.roadE2E." + std::string(session_token_secret);

// Where a text holds the session token or a piece of it; empty when it holds none.
std::string token_leak(std::string_view text) {
  for (std::string_view piece : {std::string_view(session_token), session_token_secret, std::string_view("roadE2E"),
                                 std::string_view("tavren-token=")}) {
    if (const auto at = text.find(piece); at != std::string_view::npos) {
      const auto from = at < 80 ? 0 : at - 80;
      return "\"" + std::string(piece) + "\" in ..." + std::string(text.substr(from, 200)) + "...";
    }
  }
  return {};
}

TEST(AppProcessTest, WithADashboardSessionThePageHandsTheWindowToTheDashboard) {
  const std::string page = dashboard_page;
  testing::LoopbackHttpServer dashboard({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                         "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page});
  const std::string session_url = testing::dashboard_session_url(dashboard.port(), session_token);
  const std::uint16_t debugging_port = testing::free_loopback_port();
  ASSERT_NE(debugging_port, 0);
  AppHome home;
  home.fake().dashboard(dashboard.port(), session_token);
  // The web engine's DevTools server, and the test hooks that print to standard error.
  home.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port))
      .set_environment("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS", "")
      .set_environment("ORVEL_TAVREN_DESKTOP_E2E_SNAPSHOT_STATUS", "");
  RunningApp app(home, {}, RunningApp::StandardError::kept);

  ASSERT_TRUE(eventually([&] { return home.event("dashboard_navigation", "succeeded").has_value(); }))
      << "the page did not hand the window over";
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : dashboard.requests()) {
      if (request.starts_with("GET /?desktop_embed=1 ")) return true;
    }
    return false;
  })) << "the window did not load the dashboard: the navigation rules refused it";

  // The main window's address, as the web engine reports it: the dashboard session, token and all
  // (the fragment stays in the window for the dashboard's own script), and no other page.
  std::vector<testing::DevToolsPage> pages;
  EXPECT_TRUE(eventually([&] {
    pages = testing::devtools_pages(debugging_port);
    return pages.size() == 1 && pages[0].url == session_url && pages[0].title == "Local dashboard";
  })) << "pages: " << [&] {
    std::string listed;
    for (const auto& shown : pages) listed += "[" + shown.url.substr(0, shown.url.find('#')) + " \"" + shown.title + "\"] ";
    return listed;
  }();
  EXPECT_TRUE(eventually([&] {
    const auto state = testing::evaluate_in_page(debugging_port, session_url, "document.readyState");
    return state && *state == "complete";
  })) << "the dashboard did not finish loading";

  // What the window shows: the dashboard's colour over the whole window.
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; })) << "one visible main window";
  fs::create_directories(TAVREN_E2E_SCREENSHOT_DIR);
  const fs::path screenshot = fs::path(TAVREN_E2E_SCREENSHOT_DIR) / "dashboard-handoff.png";
  std::optional<testing::MeanColour> colour;
  EXPECT_TRUE(eventually([&] {
    colour = testing::window_mean_colour(app.windows().at(0), screenshot);
    return colour && colour->largest_difference(dashboard_colour) < 6;
  }, 30s)) << "the window does not show the dashboard: mean colour "
           << (colour ? (std::ostringstream() << *colour).str() : "unknown") << ", screenshot " << screenshot;

#ifdef TAVREN_TEST_HOOKS
  // The hooks have printed by the time the probe found the dashboard; then the program ends, so
  // that everything it wrote is in.
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(home.stderr_path()).find("ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback\n") !=
           std::string::npos;
  }, 30s)) << "the navigation probe did not see the dashboard";
#endif
  app.stop();

  // The diagnostic log holds the start-up road in its order.
  const auto events = home.events();
  const auto position = [&](std::string_view name, std::string_view outcome) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].value("event", "") == name && events[i].value("outcome", "") == outcome) return i;
    }
    return events.size();
  };
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "desktop_launch");
  EXPECT_LT(position("core_warmup", "succeeded"), events.size());
  EXPECT_LT(position("post_start_health", "succeeded"), events.size());
  const std::size_t snapshot_at = position("startup_snapshot", "succeeded");
  const std::size_t navigation_at = position("dashboard_navigation", "succeeded");
  ASSERT_LT(snapshot_at, events.size()) << "no snapshot event";
  ASSERT_LT(navigation_at, events.size()) << "no navigation event";
  EXPECT_LT(snapshot_at, navigation_at) << "the page navigated before its snapshot";
  EXPECT_EQ(events[snapshot_at]["phase"], "startup_snapshot");
  EXPECT_EQ(events[snapshot_at]["runtimeKind"], "override");
  EXPECT_EQ(events[snapshot_at]["coreVersion"], "3.0.193");
  EXPECT_EQ(events[navigation_at]["detail"], "The Desktop WebView accepted the canonical authenticated loopback dashboard.");
  EXPECT_FALSE(events[navigation_at].contains("code"));
  const std::set<std::string> road_events = {"desktop_launch", "main_window",       "app_menu",
                                             "system_tray",    "core_warmup",       "post_start_health",
                                             "native_frontend_capture", "startup_snapshot", "dashboard_navigation"};
  for (const auto& event : events) {
    if (!road_events.contains(event.value("event", ""))) continue;
    EXPECT_NE(event.value("outcome", ""), "failed") << event.dump();
    EXPECT_NE(event.value("outcome", ""), "rejected") << event.dump();
    EXPECT_NE(event.value("outcome", ""), "unavailable") << event.dump();
  }

  // The session token is nowhere: not in the log, not in standard error (the test hooks'
  // lines), not in what the dashboard was sent.
  const std::string standard_error = testing::read_file(home.stderr_path());
#ifdef TAVREN_TEST_HOOKS
  EXPECT_NE(standard_error.find("ORVEL_TAVREN_DESKTOP_E2E_SNAPSHOT_STATUS=ready\n"), std::string::npos);
#endif
  EXPECT_EQ(token_leak(home.log_text()), "") << "in the diagnostic log";
  EXPECT_EQ(token_leak(standard_error), "") << "in standard error";
  for (const auto& request : dashboard.requests()) EXPECT_EQ(token_leak(request), "") << "in a dashboard request";
  EXPECT_EQ(home.fake().invocations(FakeCoreCommand::bootstrap).size(), 1u)
      << "the page's snapshot used the shared warmup";
  if (HasFailure()) std::cerr << "--- the program's standard error\n" << standard_error;
}

// With a Core that answers at once, the page's watcher asks for the dashboard again while the
// window still loads it: that is the same hand-off, and the dashboard is loaded once per start.
TEST(AppProcessTest, EveryStartLoadsTheDashboardOnce) {
  const std::string page = dashboard_page;
  const LoopbackReply reply{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                            "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page};
  const auto session_loads = [](const testing::LoopbackHttpServer& dashboard) {
    return std::ranges::count_if(dashboard.requests(),
                                 [](const std::string& request) { return request.starts_with("GET /?desktop_embed=1 "); });
  };
  constexpr int starts = 10;
  std::vector<long> loads_per_start;
  for (int start = 1; start <= starts; ++start) {
    testing::LoopbackHttpServer dashboard(reply);
    const std::string session_url = testing::dashboard_session_url(dashboard.port(), session_token);
    const std::uint16_t debugging_port = testing::free_loopback_port();
    ASSERT_NE(debugging_port, 0);
    AppHome home;
    home.fake().dashboard(dashboard.port(), session_token);
    home.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port));
    RunningApp app(home, {}, RunningApp::StandardError::kept);
    // Once the window shows the dashboard, the application's page, and the watcher in it, are gone.
    ASSERT_TRUE(eventually([&] {
      const auto pages = testing::devtools_pages(debugging_port);
      return pages.size() == 1 && pages[0].url == session_url && pages[0].title == "Local dashboard";
    }, 120s)) << "start " << start << ": the window did not show the dashboard; its pages:\n"
        << [&] {
             std::string shown;
             for (const auto& page : testing::devtools_pages(debugging_port)) shown += page.url + " \"" + page.title + "\"\n";
             return shown;
           }()
        << "--- the program's standard error\n" << testing::read_file(home.stderr_path())
        << "--- its diagnostic log\n" << home.log_text();
    // A hand-off that was on its way meanwhile has reached the window by now.
    std::this_thread::sleep_for(1500ms);
    app.stop();
    loads_per_start.push_back(session_loads(dashboard));
  }
  EXPECT_EQ(loads_per_start, std::vector<long>(starts, 1)) << "requests for the session page in each start";
}

TEST(AppProcessTest, ASecondLaunchBringsTheWindowBackAndMakesNoSecondWindow) {
  AppHome home;
  RunningApp app(home);
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }));
  const unsigned long window = app.windows().at(0);

  // Closing the window hides it (hide on close is the default); the program runs on.
  ASSERT_TRUE(testing::request_window_close(window));
  ASSERT_TRUE(eventually([&] { return app.windows().empty(); }, 20s)) << "the window was not hidden";
  EXPECT_TRUE(app.running());

  RunningApp second(home, {"orvel-tavren-desktop://claim?token=second"});
  ASSERT_TRUE(second.wait_for_exit(60'000));
  EXPECT_EQ(second.exit_status(), QProcess::NormalExit);
  EXPECT_EQ(second.exit_code(), 0) << "the later launch hands over and ends";

  ASSERT_TRUE(eventually([&] { return home.event("desktop_second_instance", "focused").has_value(); }, 20s));
  EXPECT_TRUE(eventually([&] { return app.windows().size() == 1; }, 20s)) << "the hidden window came back";
  EXPECT_EQ(app.windows(false).size(), 1u) << "and it is still the only one";
  EXPECT_EQ(home.fake().invocations(FakeCoreCommand::bootstrap).size(), 1u) << "the later launch ran no Core";
}

TEST(AppProcessTest, WhenThePreferencesSaySoClosingTheWindowEndsTheProgramAndItsHelpers) {
  AppHome home;
  home.write_preferences(preferences_closing_window);
  RunningApp app(home);
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return home.event("post_start_health", "succeeded").has_value(); }));
  const auto helpers = child_processes(app.pid());
  EXPECT_FALSE(helpers.empty()) << "the web engine runs helper processes";

  ASSERT_TRUE(testing::request_window_close(app.windows().at(0)));
  ASSERT_TRUE(app.wait_for_exit(60'000)) << "the program did not end";
  EXPECT_EQ(app.exit_status(), QProcess::NormalExit);
  EXPECT_EQ(app.exit_code(), 0);
  for (int helper : helpers) {
    EXPECT_TRUE(eventually([&] { return !process_exists(helper); }, 30s)) << "helper " << helper << " lives on";
  }
}

// The same desktop inside this process: its page, its transport and the dispatcher behind them.
class AppInProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new AppHome();
    for (const auto& [name, value] : home_->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    set_cached_managed_core_path(std::nullopt);
    // Lives until the process ends (main ends it with _Exit), as in the program: the background
    // threads hold on to all of it.
    context_ = run_context_creation_thread(AssetTable::embedded()).release();
    threads_ = new BackgroundThreads();
    desktop_ = new DesktopApplication(*context_, std::make_shared<CoreWarmup>(), threads_->starter());
    auto setup = desktop_->setup({"orvel-tavren-desktop"});
    ASSERT_TRUE(setup) << setup.error();
    // Before the page's first call: the page must show what its getter answers.
    get_shell_view_controller_state(desktop_->app())->set(ShellView::settings);
  }

  static MainWindow& window() { return *desktop_->shell().main_window(); }

  static QVariant run_js(const QString& script) { return testing::run_page_script(*window().page(), script); }

  // The raw response text of one invoke request that the page itself sends.
  static std::string page_invoke(const std::string& command, const std::string& args_json = "") {
    const std::string header = args_json.empty() ? "" : "r.setRequestHeader('X-Tavren-Args', btoa('" + args_json + "'));";
    run_js(QString::fromStdString("window.__raw = undefined; (() => { const r = new XMLHttpRequest();"
                                  " r.open('POST', '/__ipc/invoke/" + command + "');" + header +
                                  " r.onload = () => { window.__raw = r.responseText; };"
                                  " r.onerror = () => { window.__raw = 'network error'; }; r.send(); })();"));
    return testing::wait_for_page_value(*window().page(), "__raw").toString().toStdString();
  }

  static inline AppHome* home_ = nullptr;
  static inline ApplicationContext* context_ = nullptr;
  static inline BackgroundThreads* threads_ = nullptr;
  static inline DesktopApplication* desktop_ = nullptr;
};

TEST_F(AppInProcessTest, ThePageShowsWhatItsOwnGetterCallBroughtBack) {
  ASSERT_TRUE(wait_until([] {
    return run_js("(() => { const h = document.querySelector('h1'); return h ? h.textContent : ''; })()").toString() ==
           "Settings";
  }, 30'000)) << "the page did not follow desktop_get_shell_view";
  const auto outcome = get_core_warmup_state(desktop_->app())->wait_for_warmup_outcome();
  ASSERT_TRUE(std::holds_alternative<WarmupReady>(outcome));
  EXPECT_EQ(std::get<WarmupReady>(outcome).source, CoreRuntimeSource::override);
  EXPECT_EQ(home_->fake().invocations(FakeCoreCommand::bootstrap).size(), 1u);
}

TEST_F(AppInProcessTest, AnswersReachThePageAsTheDispatcherWroteThem) {
  ASSERT_TRUE(wait_until([] { return run_js("document.readyState === 'complete'").toBool(); }));
  struct Case {
    std::string command, args, expected_prefix;
  };
  const Case cases[] = {
      {"desktop_get_shell_view", "", R"({"ok":true,"value":"settings"})"},
      {"desktop_nope", "", R"({"ok":false,"error":"Command desktop_nope not found"})"},
      {"desktop_set_shell_view", R"({"view":"nowhere"})", R"({"ok":false,"error":")"},
      // A command result keeps its serializer's key order: "ok" before "message".
      {"desktop_navigate_to_dashboard", R"({"url":"https://example.com/"})", R"({"ok":true,"value":{"ok":false,"message":")"},
      // Refused session addresses: the refusal names no piece of the token.
      {"desktop_navigate_to_dashboard", R"({"url":"http://localhost:43117/?desktop_embed=1#tavren-token=)" + session_token + R"("})",
       R"({"ok":true,"value":{"ok":false,"message":"The dashboard handoff is not an authenticated local loopback URL."}})"},
      {"desktop_navigate_to_dashboard", R"({"url":"http://127.0.0.1:43117/?desktop_embed=1#tavren-token=)" + session_token + R"(.more"})",
       R"({"ok":true,"value":{"ok":false,"message":"The dashboard handoff contains an invalid scoped session."}})"},
  };
  for (const auto& test : cases) {
    const std::string raw = page_invoke(test.command, test.args);
    EXPECT_TRUE(raw.starts_with(test.expected_prefix)) << test.command << ": " << raw;
    EXPECT_EQ(token_leak(raw), "") << test.command << " " << test.args;
  }
  EXPECT_EQ(token_leak(home_->log_text()), "") << "in the diagnostic log";
}

}  // namespace
}  // namespace tavren

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tavren::register_application_scheme();
  QApplication application(argc, argv);
  const int result = RUN_ALL_TESTS();
  // The in-process desktop's threads may still wait on their timers: end as the program does.
  std::fflush(nullptr);
  std::_Exit(result);
}
