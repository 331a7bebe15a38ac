// The desktop application started for real inside a private desktop session (Xvfb, session bus,
// notification server, tray): first the program itself with the fake Core as its Core and a home
// of its own, then the same composition inside this process, where the page can be read.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QWebEnginePage>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/application_context.h"
#include "core/core_executable.h"
#include "shell/app_scheme.h"
#include "shell/background_threads.h"
#include "shell/desktop_application.h"
#include "shell/main_window.h"
#include "shell/shell_view.h"
#include "shell/startup_warmup.h"
#include "support/fake_core.h"
#include "support/loopback_http_server.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "x11_window.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::TempDir;
using testing::wait_until;

constexpr const char* window_title_pattern = "^Orvel Tavren$";
constexpr const char* preferences_closing_window =
    R"({"schema":"orvel-tavren-desktop-preferences.v3","launchAtLogin":false,"notifications":true,"hideOnClose":false,"updateChannel":"stable"})";

// A program's standard output, or none when it could not run in time or failed.
std::optional<std::string> run_tool(const QString& program, const QStringList& arguments, int timeout_ms = 15'000) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit) return std::nullopt;
  if (process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput().toStdString();
}

// The standard deviation of the grey values of a window's pixels: 0 for one flat colour.
double window_contrast(unsigned long window, const fs::path& png) {
  if (!run_tool("import", {"-window", QString::number(window), QString::fromStdString(png.string())})) return 0;
  auto measured = run_tool("convert", {QString::fromStdString(png.string()), "-colorspace", "Gray", "-format",
                                       "%[fx:standard_deviation]", "info:"});
  return measured ? std::atof(measured->c_str()) : 0;
}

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

// A home of its own for one run of the program, with the fake Core inside it.
class AppHome {
 public:
  AppHome()
      : home_(temp_.path() / "home"),
        data_home_(home_ / ".local" / "share"),
        runtime_(temp_.path() / "runtime"),
        fake_((fs::create_directories(home_), home_)) {
    fs::create_directories(data_home_);
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }

  FakeCore& fake() { return fake_; }
  const fs::path& home() const { return home_; }
  fs::path app_data_dir() const { return data_home_ / "org.orvel.tavren.desktop"; }
  fs::path log_path() const { return app_data_dir() / "logs" / "desktop-startup.jsonl"; }

  void write_preferences(const std::string& text) const {
    fs::create_directories(app_data_dir());
    std::ofstream(app_data_dir() / "desktop-preferences.json") << text;
  }

  // HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, and the fake Core as the Core override with its
  // scenario and Core home (inside HOME).
  std::vector<std::pair<std::string, std::string>> environment() const {
    std::vector<std::pair<std::string, std::string>> variables = {
        {"HOME", home_.string()}, {"XDG_DATA_HOME", data_home_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}};
    for (auto& variable : fake_.environment(true)) variables.push_back(variable);
    return variables;
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
  }
  std::optional<nlohmann::json> event(std::string_view name, std::string_view outcome) const {
    for (auto& event : events()) {
      if (event.value("event", "") == name && event.value("outcome", "") == outcome) return event;
    }
    return std::nullopt;
  }

 private:
  TempDir temp_;
  fs::path home_, data_home_, runtime_;
  FakeCore fake_;
};

// The program, started with an AppHome's environment; ended when it goes.
class RunningApp {
 public:
  explicit RunningApp(const AppHome& home, const QStringList& arguments = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : home.environment()) {
      environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(TAVREN_DESKTOP_EXECUTABLE, arguments);
    process_.waitForStarted(10'000);
  }
  ~RunningApp() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10'000)) process_.kill();
    process_.waitForFinished(5'000);
  }

  qint64 pid() const { return process_.processId(); }
  bool running() { return process_.state() != QProcess::NotRunning; }
  bool wait_for_exit(int timeout_ms) { return process_.waitForFinished(timeout_ms); }
  int exit_code() const { return process_.exitCode(); }
  QProcess::ExitStatus exit_status() const { return process_.exitStatus(); }

  // The program's top-level windows titled "Orvel Tavren" (only the mapped ones by default).
  std::vector<unsigned long> windows(bool visible_only = true) const {
    QStringList arguments = {"search", "--all"};
    if (visible_only) arguments << "--onlyvisible";
    arguments << "--pid" << QString::number(pid()) << "--name" << window_title_pattern;
    QProcess search;
    search.start("xdotool", arguments);
    search.waitForFinished(10'000);
    std::vector<unsigned long> found;
    std::istringstream in(search.readAllStandardOutput().toStdString());
    for (unsigned long id; in >> id;) found.push_back(id);
    return found;
  }

 private:
  QProcess process_;
};

// Waits (without an event loop of its own) until the condition holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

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

TEST(AppProcessTest, WithADashboardSessionThePageHandsTheWindowToTheDashboard) {
  const std::string page = "<!doctype html><html><head><title>Local dashboard</title></head>"
                           "<body><h1>Local dashboard</h1></body></html>";
  testing::LoopbackHttpServer dashboard({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                         "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page});
  AppHome home;
  home.fake().dashboard(dashboard.port());
  RunningApp app(home);

  ASSERT_TRUE(eventually([&] { return home.event("dashboard_navigation", "succeeded").has_value(); }))
      << "the page did not hand the window over";
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : dashboard.requests()) {
      if (request.starts_with("GET /?desktop_embed=1 ")) return true;
    }
    return false;
  })) << "the window did not load the dashboard: the navigation rules refused it";
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(home.fake().invocations(FakeCoreCommand::bootstrap).size(), 1u)
      << "the page's snapshot used the shared warmup";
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
  ASSERT_TRUE(second.wait_for_exit(15'000));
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
  ASSERT_TRUE(app.wait_for_exit(20'000)) << "the program did not end";
  EXPECT_EQ(app.exit_status(), QProcess::NormalExit);
  EXPECT_EQ(app.exit_code(), 0);
  for (int helper : helpers) {
    EXPECT_TRUE(eventually([&] { return !process_exists(helper); }, 10s)) << "helper " << helper << " lives on";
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

  static QVariant run_js(const QString& script) {
    bool done = false;
    QVariant result;
    window().page()->runJavaScript(script, [&](const QVariant& value) {
      result = value;
      done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done; })) << script.toStdString();
    return result;
  }

  // The raw response text of one invoke request that the page itself sends.
  static std::string page_invoke(const std::string& command, const std::string& args_json = "") {
    const std::string header = args_json.empty() ? "" : "r.setRequestHeader('X-Tavren-Args', btoa('" + args_json + "'));";
    run_js(QString::fromStdString("window.__raw = undefined; (() => { const r = new XMLHttpRequest();"
                                  " r.open('POST', '/__ipc/invoke/" + command + "');" + header +
                                  " r.onload = () => { window.__raw = r.responseText; };"
                                  " r.onerror = () => { window.__raw = 'network error'; }; r.send(); })();"));
    QVariant raw;
    EXPECT_TRUE(wait_until([&] {
      raw = run_js("window.__raw");
      return raw.isValid() && !raw.isNull();
    })) << command;
    return raw.toString().toStdString();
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
  };
  for (const auto& test : cases) {
    const std::string raw = page_invoke(test.command, test.args);
    EXPECT_TRUE(raw.starts_with(test.expected_prefix)) << test.command << ": " << raw;
  }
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
