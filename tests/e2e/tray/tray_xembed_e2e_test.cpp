// The real program's tray in an XEmbed system tray (trayer, in the desktop session): the icon
// docked and drawn, its menu opened with a right click and read from the running program, the
// dashboard routes, the window closed and brought back, Quit with a Core command running, and the
// app menu in the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "support/devtools_client.h"
#include "tray_e2e_support.h"
#include "x11_tray.h"
#include "../app/x11_window.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::RunningApp;

fs::path screenshot(const std::string& name) {
  fs::create_directories(TAVREN_E2E_SCREENSHOT_DIR);
  return fs::path(TAVREN_E2E_SCREENSHOT_DIR) / name;
}

// The program started with a tray home; its icon docked.
class TrayXembedTest : public ::testing::Test {
 protected:
  void start() {
    testing::prepare_tray_home(home_, dashboard_.port());
    debugging_port_ = testing::free_loopback_port();
    home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port_));
    app_.emplace(home_, QStringList{}, RunningApp::StandardError::kept);
    ASSERT_TRUE(app_->running());
    ASSERT_TRUE(eventually([&] { return (icon_ = testing::find_docked_tray_icon(app_->pid())).has_value(); }))
        << "the icon did not dock in the tray";
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
    std::cerr << "--- its diagnostic log\n" << home_.log_text();
    for (const auto& page : testing::devtools_pages(debugging_port_)) std::cerr << "--- page " << page.url << "\n";
    std::cerr << "--- the dashboard's requests\n";
    for (const auto& request : dashboard_.requests()) std::cerr << request << "\n";
  }

  nlohmann::json open_tray_menu() { return testing::open_tray_menu(home_, *app_, *icon_); }
  void close_tray_menu(const nlohmann::json& menu) { testing::close_tray_menu(*app_, menu); }
  void choose(const std::string& id) { testing::choose_in_tray_menu(home_, *app_, *icon_, id); }
  void click_when_shown(const nlohmann::json& item) { testing::click_when_shown(*app_, item); }
  bool window_visible() { return app_->windows().size() == 1; }

  testing::DashboardStandIn dashboard_;
  AppHome home_;
  std::optional<RunningApp> app_;
  std::optional<testing::ScreenRect> icon_;
  std::uint16_t debugging_port_ = 0;
};

TEST_F(TrayXembedTest, TheIconDocksAndItsMenuShowsTheTenItemsAndTheCoresState) {
  home_.fake().reply(FakeCoreCommand::bootstrap,
                     FakeCoreReply::document("bootstrap-ready.json")
                         .patch({{"cloud", {{"status", "error"}, {"detail", "Sync & retry_later\nnow"}}}}));
  start();
  ASSERT_TRUE(eventually([&] { return home_.event("core_warmup", "succeeded").has_value(); }));
  EXPECT_FALSE(home_.event("system_tray", "unavailable").has_value());
  EXPECT_FALSE(home_.event("app_menu", "unavailable").has_value());

  // The icon is drawn: the brand mark, not one flat colour.
  double contrast = 0;
  EXPECT_TRUE(eventually([&] { return (contrast = testing::window_contrast(icon_->window, screenshot("tray-icon.png"))) > 0.05; }, 20s))
      << "contrast " << contrast;

  // The window's icon is the brand mark at the sizes desktops ask for.
  ASSERT_TRUE(eventually([&] { return window_visible(); }));
  const auto sizes = testing::window_icon_sizes(app_->windows().at(0));
  for (const long size : {16L, 22L, 24L, 32L, 48L, 64L, 128L, 256L}) {
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(size, size)), sizes.end()) << size;
  }

  // The menu as the running program shows it, once the warmup's state is in.
  nlohmann::json menu;
  ASSERT_TRUE(eventually([&] {
    menu = open_tray_menu();
    close_tray_menu(menu);
    const auto status = testing::menu_entry(menu, "status");
    return status && testing::shown_in_menu(status->value("text", "")) == "Protected";
  })) << menu.dump();
  struct Expected {
    const char* id;
    std::string shown;
    bool enabled;
  };
  const std::vector<Expected> expected = {
      {"status", "Protected", false},
      {"summary", "", false},
      {"", "", false},
      {"route-home", "Open Orvel Tavren", true},
      {"route-inbox", "Review approvals", true},
      {"", "", false},
      {"core-update", "Updates are managed externally", false},
      {"", "", false},
      {"desktop-settings", "Settings…", true},
      {"quit", "Quit Orvel Tavren", true},
  };
  const auto& items = menu["items"];
  ASSERT_EQ(items.size(), expected.size()) << menu.dump();
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const auto& item = items[index];
    const auto& want = expected[index];
    EXPECT_EQ(item["separator"], std::string(want.id).empty()) << index;
    if (std::string(want.id).empty()) continue;
    EXPECT_EQ(item["id"], want.id) << index;
    EXPECT_EQ(item["enabled"], want.enabled) << want.id;
    if (!want.shown.empty()) {
      EXPECT_EQ(testing::shown_in_menu(item["text"]), want.shown) << want.id;
    }
  }
  // Core text is shown as it is: "&" and "_" stay, the line break is a space.
  const std::string summary = testing::shown_in_menu(items[1]["text"]);
  EXPECT_TRUE(summary.starts_with("2/2 tools protected · 2 blocked today · Sync & retry_later now · last checked ")) << summary;

  // The menu is drawn on the screen where it says its entries are.
  const nlohmann::json shown = open_tray_menu();
  const auto& first = shown["items"].front();
  const auto& last = shown["items"].back();
  const int width = first["width"].get<int>();
  const int height = last["y"].get<int>() + last["height"].get<int>() - first["y"].get<int>();
  EXPECT_GT(testing::screen_contrast(first["x"], first["y"], width, height, screenshot("tray-menu.png")), 0.05);
  close_tray_menu(shown);
}

TEST_F(TrayXembedTest, TheMenuOpensTheDashboardRoutesTheIconBringsTheWindowBackAndQuitEndsTheCore) {
  // The warmup, the two tray navigations, then a Core that does not answer.
  home_.fake().sequence(FakeCoreCommand::bootstrap,
                        {FakeCoreReply(), FakeCoreReply(), FakeCoreReply(), FakeCoreReply().delay(10min)});
  start();
  ASSERT_TRUE(eventually([&] { return home_.event("core_warmup", "succeeded").has_value() && window_visible(); }));
  // The start-up road ends with the page handing the window to the dashboard; the tray comes after.
  ASSERT_TRUE(eventually([&] { return testing::startup_hand_off_done(home_, dashboard_.port(), debugging_port_); }))
      << "the start-up road did not end on the dashboard";

  choose("route-home");
  ASSERT_TRUE(eventually([&] { return home_.events_named("tray_navigation").size() == 1; }));
  choose("route-inbox");
  ASSERT_TRUE(eventually([&] { return home_.events_named("tray_navigation").size() == 2; }));
  const auto navigations = home_.events_named("tray_navigation");
  EXPECT_EQ(navigations[0]["outcome"], "succeeded");
  EXPECT_EQ(navigations[0]["runtimeSelection"], "home");
  EXPECT_EQ(navigations[1]["outcome"], "succeeded");
  EXPECT_EQ(navigations[1]["runtimeSelection"], "inbox");
  EXPECT_TRUE(eventually([&] { return testing::route_loads(dashboard_, "/inbox") == 1; }))
      << "the window did not load the inbox route; it shows " << [&] {
           std::string shown;
           for (const auto& page : testing::devtools_pages(debugging_port_)) shown += page.url + " ";
           return shown;
         }();
  EXPECT_GE(testing::route_loads(dashboard_, "/"), 1u);
  EXPECT_EQ(home_.fake().invocations(FakeCoreCommand::bootstrap).size(), 3u) << "one bootstrap per tray action";

  // Closing hides the window; a left click on the icon brings it back, and so does the menu.
  ASSERT_TRUE(testing::request_window_close(app_->windows().at(0)));
  ASSERT_TRUE(eventually([&] { return !window_visible(); })) << "closing did not hide the window";
  EXPECT_TRUE(app_->running());
  ASSERT_TRUE(testing::click_at(icon_->centre_x(), icon_->centre_y(), 1));
  EXPECT_TRUE(eventually([&] { return window_visible(); })) << "a left click did not bring the window back";
  ASSERT_TRUE(testing::request_window_close(app_->windows().at(0)));
  ASSERT_TRUE(eventually([&] { return !window_visible(); }));
  choose("route-home");  // its bootstrap does not answer
  EXPECT_TRUE(eventually([&] { return window_visible(); })) << "Open Orvel Tavren did not bring the window back";

  // Quit while that Core command runs: the program ends with 0 and takes the Core with it.
  std::vector<testing::FakeCoreInvocation> hung;
  ASSERT_TRUE(eventually([&] { return (hung = home_.fake().invocations(FakeCoreCommand::bootstrap)).size() == 4; }));
  ASSERT_TRUE(testing::process_is_running(hung.back().pid));
  choose("quit");
  ASSERT_TRUE(app_->wait_for_exit(20'000)) << "Quit did not end the program";
  EXPECT_EQ(app_->exit_status(), QProcess::NormalExit);
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(eventually([&] { return !testing::process_is_running(hung.back().pid); }, 10s))
      << "the Core command outlived the program";
}

// A tray route chosen while the page's own start-up hand-off is still coming, or while the
// dashboard it asked for still loads, is where the window ends: the page, still shown while the
// tray's route loads, re-sends its hand-off, and that must not take the window back home.
class TrayRouteDuringStartUpTest : public TrayXembedTest {
 protected:
  // The window shows the inbox route and stays there; the home route was asked at most
  // `home_loads` times.
  void expect_window_ends_on_inbox(std::size_t home_loads) {
    const std::string inbox = "http://127.0.0.1:" + std::to_string(dashboard_.port()) + "/inbox?desktop_embed=1";
    const auto shows_inbox = [&] {
      const auto pages = testing::devtools_pages(debugging_port_);
      if (pages.size() != 1 || !pages[0].url.starts_with(inbox)) return false;
      const auto state = testing::evaluate_in_page(debugging_port_, inbox, "document.readyState");
      return state && *state == "complete";
    };
    ASSERT_TRUE(eventually(shows_inbox)) << "the window did not end on the inbox";
    // The page's watcher would re-send its hand-off every 0.8 s while the page was still shown.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(eventually([&] {
      const auto pages = testing::devtools_pages(debugging_port_);
      return pages.size() == 1 && pages[0].url.starts_with(inbox);
    }, 10s)) << "the window left the inbox";
    EXPECT_EQ(testing::route_loads(dashboard_, "/inbox"), 1u);
    // The page's own hand-off may ask for the home route once (the inbox load may cancel it before
    // its request goes out); a re-sent hand-off would ask again.
    EXPECT_LE(testing::route_loads(dashboard_, "/"), home_loads);
  }
};

TEST_F(TrayRouteDuringStartUpTest, AnInboxClickBeforeThePagesHandOffWins) {
  // The warmup runs long enough for the click to come first; the inbox answers slowly, so the
  // page is still shown when its own hand-off comes with the warmup's dashboard session.
  // The page's snapshot reads the live status after the warmup, slowly, so the tray's navigation,
  // which waits for the warmup alone, comes first.
  home_.fake().sequence(FakeCoreCommand::bootstrap, {FakeCoreReply().delay(8s), FakeCoreReply()});
  home_.fake().reply(FakeCoreCommand::status, FakeCoreReply().delay(1500ms));
  dashboard_.delay("/inbox", 6s);
  start();
  ASSERT_TRUE(eventually([&] { return window_visible(); }));
  choose("route-inbox");
  ASSERT_FALSE(home_.event("core_warmup", "succeeded").has_value()) << "the click came after the warmup";
  ASSERT_TRUE(eventually([&] { return home_.events_named("tray_navigation").size() == 1; }, 30s));
  EXPECT_EQ(home_.events_named("tray_navigation")[0]["outcome"], "succeeded");
  // The page's hand-off while the inbox loads is the same navigation.
  ASSERT_TRUE(eventually([&] { return home_.event("dashboard_navigation", "succeeded").has_value(); }, 30s));
  EXPECT_EQ(home_.event("dashboard_navigation", "succeeded").value().value("code", ""),
            "dashboard_navigation_deduplicated");
  expect_window_ends_on_inbox(0);
  EXPECT_EQ(home_.fake().invocations(FakeCoreCommand::bootstrap).size(), 1u) << "the click used the warmup's";
}

TEST_F(TrayRouteDuringStartUpTest, AnInboxClickWhileThePagesDashboardLoadsWins) {
  // The home route answers slowly, so the page stays shown (and its watcher goes on) after its
  // hand-off; the click comes then, and the inbox answers slowly too, so the watcher's re-sends
  // come while the inbox loads.
  dashboard_.delay("/", 8s);
  dashboard_.delay("/inbox", 4s);
  start();
  ASSERT_TRUE(eventually([&] { return home_.event("dashboard_navigation", "succeeded").has_value(); }))
      << "the page did not hand the window over";
  choose("route-inbox");
  ASSERT_TRUE(eventually([&] { return home_.events_named("tray_navigation").size() == 1; }, 30s));
  EXPECT_EQ(home_.events_named("tray_navigation")[0]["outcome"], "succeeded");
  expect_window_ends_on_inbox(1);
}

// "Settings…" while the page's dashboard still loads: the window goes back to the application's
// page, which shows settings, and neither the load on its way nor the page's re-sent hand-off takes
// it to the dashboard afterwards.
TEST_F(TrayRouteDuringStartUpTest, ASettingsClickWhileThePagesDashboardLoadsStaysOnSettings) {
  dashboard_.delay("/", 8s);
  start();
  ASSERT_TRUE(eventually([&] { return home_.event("dashboard_navigation", "succeeded").has_value(); }))
      << "the page did not hand the window over";
  choose("desktop-settings");
  const std::string app_page = "tavren://localhost/";
  const auto shows_settings = [&] {
    const auto pages = testing::devtools_pages(debugging_port_);
    if (pages.size() != 1 || !pages[0].url.starts_with(app_page)) return false;
    const auto heading = testing::evaluate_in_page(
        debugging_port_, app_page,
        "(() => { const h = document.querySelector('.shell-page-header h1'); return h ? h.innerText : ''; })()");
    return heading && *heading == "Settings";
  };
  ASSERT_TRUE(eventually(shows_settings, 30s)) << "the window did not show settings";
  // Past the time the dashboard's answer comes, with the page's watcher re-sending every 0.8 s.
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(shows_settings()) << "the window left settings";
  EXPECT_LE(testing::route_loads(dashboard_, "/"), 1u);
  std::size_t loads = 0;
  for (const auto& event : home_.events_named("dashboard_navigation")) {
    loads += event.value("outcome", "") == "succeeded" && !event.contains("code") ? 1 : 0;
  }
  EXPECT_EQ(loads, 1u) << "the start handed the window over more than once";
}

TEST_F(TrayXembedTest, TheAppMenuActsInTheWindow) {
  start();
  ASSERT_TRUE(eventually([&] { return home_.event("core_warmup", "succeeded").has_value() && window_visible(); }));
  const auto bar = testing::next_menu(home_, "bar", 0);
  ASSERT_TRUE(bar.has_value()) << "no menu bar";
  std::vector<std::string> titles;
  for (const auto& item : (*bar)["items"]) titles.push_back(testing::shown_in_menu(item["text"]));
  EXPECT_EQ(titles, (std::vector<std::string>{"Orvel Tavren", "Edit", "Window"}));

  const auto open_menu = [&](const std::string& title) {
    return testing::open_menu_by_click(home_, *app_, title, [&] {
      click_when_shown(*testing::menu_entry(*testing::next_menu(home_, "bar", 0), title));
    });
  };
  const auto entries = [](const nlohmann::json& menu) {
    std::vector<std::string> shown;
    for (const auto& item : menu["items"]) shown.push_back(item["separator"] ? "-" : testing::shown_in_menu(item["text"]));
    return shown;
  };

  auto product = open_menu("Orvel Tavren");
  EXPECT_EQ(entries(product), (std::vector<std::string>{"About Orvel Tavren", "-", "Settings…", "Check for Updates…", "-",
                                                        "Quit Orvel Tavren"}));
  EXPECT_EQ((*testing::menu_entry(product, "Settings…"))["id"], "app-menu-settings");
  const std::size_t restores = home_.events_named("native_frontend_restore").size();
  click_when_shown(*testing::menu_entry(product, "app-menu-settings"));
  EXPECT_TRUE(eventually([&] { return home_.events_named("native_frontend_restore").size() == restores + 1; }))
      << "Settings… did not bring the native front end";

  EXPECT_EQ(entries(open_menu("Edit")),
            (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}));
  testing::xdotool({"key", "Escape"});

  // Check for Updates… : the page comes forward (and again with the result: a Core of the user's
  // own setup is left to it).
  product = open_menu("Orvel Tavren");
  click_when_shown(*testing::menu_entry(product, "app-menu-check-updates"));
  EXPECT_TRUE(eventually([&] { return home_.events_named("native_frontend_restore").size() >= restores + 2; }));

  const auto window_menu = open_menu("Window");
  EXPECT_EQ(entries(window_menu), (std::vector<std::string>{"Minimize", "Zoom", "Close"}));
  click_when_shown(*testing::menu_entry(window_menu, "app-menu-close"));
  EXPECT_TRUE(eventually([&] { return !window_visible(); })) << "Close did not hide the window";
  EXPECT_TRUE(app_->running()) << "with hide-on-close the program goes on";
}

}  // namespace
}  // namespace tavren
