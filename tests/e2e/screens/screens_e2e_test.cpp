// Every screen of the real program in the real window, inside a desktop session with a window
// manager on a 1280 x 800 screen, once per colour scheme: start-up, recovery, settings and back,
// diagnostics, an update session with its approval form, the self-update notice, and the dashboard
// hand-off with settings from the tray and back. A screenshot of each is kept (the folder is printed). Checked from the
// running window: the framed window fits the screen; the start-up card's figure and its painted
// bar agree; frames sampled while one screen gives way to the next are never one flat colour other
// than the theme's canvas; "Show logs folder" without a file manager shows the log's path; "Copy
// diagnostics summary", clicked with the pointer, puts the summary on the X clipboard; the
// approval form has the theme's computed look.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "app/desktop_page.h"
#ifdef TAVREN_NEXT_DESKTOP_LIBRARY
#include "self_update/desktop_release.h"
#include "support/loopback_https_server.h"
#include "support/test_certificate_authority.h"
#endif
#include "support/devtools_client.h"
#include "support/fake_core.h"
#include "tray_e2e_support.h"  // click_at

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

constexpr int screen_width = 1280;
constexpr int screen_height = 800;
// Below this spread of grey values a frame is one flat colour (a drawn screen is far above it).
constexpr double flat_frame_contrast = 0.01;

struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's client area on the screen (xwininfo), none when it cannot be read.
std::optional<ScreenBox> client_box(unsigned long window) {
  const auto info = testing::run_tool("xwininfo", {"-id", QString::number(window)});
  if (!info) return std::nullopt;
  ScreenBox box;
  int found = 0;
  std::istringstream in(*info);
  for (std::string line; std::getline(in, line);) {
    const auto value = [&](const char* label, int& into) {
      const auto at = line.find(label);
      if (at == std::string::npos) return;
      into = std::stoi(line.substr(at + std::string_view(label).size()));
      ++found;
    };
    value("Absolute upper-left X:", box.x);
    value("Absolute upper-left Y:", box.y);
    value("Width:", box.width);
    value("Height:", box.height);
  }
  if (found != 4) return std::nullopt;
  return box;
}

// The window manager's frame around the window: left, right, top, bottom.
std::optional<std::array<int, 4>> frame_extents(unsigned long window) {
  const auto text = testing::run_tool("xprop", {"-id", QString::number(window), "_NET_FRAME_EXTENTS"});
  if (!text || text->find('=') == std::string::npos) return std::nullopt;
  std::array<int, 4> extents{};
  std::istringstream in(text->substr(text->find('=') + 1));
  char comma = 0;
  in >> extents[0] >> comma >> extents[1] >> comma >> extents[2] >> comma >> extents[3];
  if (!in) return std::nullopt;
  return extents;
}

// Rows at the top of a window's picture that hold its menu bar (and what the window manager may
// draw over its corner), not the page.
constexpr int menu_rows = 40;

// The spread of grey values of a picture below its top rows: 0 for one flat colour.
double contrast_of(const fs::path& png, int top_rows = 0) {
  const auto measured = testing::run_tool("convert", {QString::fromStdString(png.string()), "-gravity", "North",
                                                      "-chop", QString("0x%1").arg(top_rows), "-colorspace", "Gray",
                                                      "-format", "%[fx:standard_deviation]", "info:"});
  return measured ? std::atof(measured->c_str()) : 0;
}

// The mean colour of a picture below its top rows.
std::optional<testing::MeanColour> mean_colour_of(const fs::path& png, int top_rows) {
  const auto measured = testing::run_tool("convert", {QString::fromStdString(png.string()), "-gravity", "North", "-chop",
                                                      QString("0x%1").arg(top_rows), "-format",
                                                      "%[fx:255*mean.r] %[fx:255*mean.g] %[fx:255*mean.b]", "info:"});
  if (!measured) return std::nullopt;
  testing::MeanColour colour;
  std::istringstream in(*measured);
  if (!(in >> colour.red >> colour.green >> colour.blue)) return std::nullopt;
  return colour;
}

// The share of a one-pixel row of the picture, from its left end, painted in the bar's gradient
// (a strongly coloured pixel; the track and the page are near grey).
std::optional<double> painted_share(const fs::path& png, const ScreenBox& row) {
  const auto text = testing::run_tool(
      "convert", {QString::fromStdString(png.string()), "-crop",
                  QString("%1x1+%2+%3").arg(row.width).arg(row.x).arg(row.y), "+repage", "-depth", "8", "txt:-"});
  if (!text) return std::nullopt;
  int last_coloured = -1;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    int x = 0, red = 0, green = 0, blue = 0;
    if (std::sscanf(line.c_str(), "%d,0: (%d,%d,%d", &x, &red, &green, &blue) != 4) continue;
    if (std::max({red, green, blue}) - std::min({red, green, blue}) > 60) last_coloured = std::max(last_coloured, x);
  }
  return static_cast<double>(last_coloured + 1) / row.width;
}

class ScreensTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool dark() const { return std::string_view(GetParam()) == "dark"; }
  std::string named(const std::string& screen) const { return screen + "-" + GetParam(); }

  void SetUp() override {
    fs::create_directories(artifacts_ / "frames");
    std::cout << "screenshots of this run: " << artifacts_.string() << std::endl;
  }

  // Starts the program (the build's own, or the one given) in the home as the test set it up; its
  // main window shows.
  void start(const QString& executable = {}) {
    home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port_));
    home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_STATUS_REFRESH_MS", "3600000");
    if (dark()) home_.set_environment("QTWEBENGINE_CHROMIUM_FLAGS", "--force-dark-mode");
    if (executable.isEmpty()) {
      app_.emplace(home_, QStringList{}, testing::RunningApp::StandardError::kept);
    } else {
      app_.emplace(home_, QStringList{}, testing::RunningApp::StandardError::kept, executable);
    }
    ASSERT_TRUE(app_->running());
    ASSERT_TRUE(eventually([&] { return (window_ = main_window()) != 0; }, 60s)) << "no window showed";
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
    std::cerr << "--- its diagnostic log\n" << home_.log_text();
    std::cerr << "--- the page\n" << page().text() << "\n";
  }

  testing::DesktopPage page() const { return testing::DesktopPage(debugging_port_); }

  // The program's main window: the largest of its windows titled "Orvel Tavren".
  unsigned long main_window() const {
    unsigned long largest = 0;
    int largest_area = 0;
    for (const auto id : app_->windows()) {
      const auto box = client_box(id);
      if (box && box->width * box->height > largest_area) {
        largest = id;
        largest_area = box->width * box->height;
      }
    }
    return largest_area > 200 * 200 ? largest : 0;
  }

  void keep_screenshot(const std::string& screen) {
    std::this_thread::sleep_for(1s);  // what the page just drew is painted
    const fs::path file = artifacts_ / (named(screen) + ".png");
    ASSERT_TRUE(testing::take_screenshot(window_, file));
    EXPECT_GT(contrast_of(file), flat_frame_contrast) << file;
    std::cout << "screenshot " << named(screen) << ": " << file.string() << std::endl;
  }

  // The middle of the element on the screen, where a click with the pointer lands.
  std::optional<std::pair<int, int>> on_screen(const std::string& element_expression) const {
    const auto middle = page().evaluate("(() => { const e = " + element_expression +
                                        "; if (!e) return null; const r = e.getBoundingClientRect();"
                                        " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
    const auto box = client_box(window_);
    if (!middle.is_array() || !box) return std::nullopt;
    return std::pair{box->x + middle[0].get<int>(), box->y + view_top() + middle[1].get<int>()};
  }
  // Where the web view starts inside the window: below the window's menu bar.
  int view_top() const {
    const auto box = client_box(window_);
    const auto inner = page().evaluate("innerHeight");
    return box && inner.is_number() ? box->height - inner.get<int>() : 0;
  }
  static std::string button(const std::string& label) {
    return "[...document.querySelectorAll('button')].find((b) => b.innerText.trim() === '" + label + "')";
  }
  bool click_with_pointer(const std::string& element_expression) const {
    const auto point = on_screen(element_expression);
    return point && testing::click_at(point->first, point->second);
  }

  // Runs the step while screenshots of the window are taken one after another, until the
  // condition holds and at least a second more; every frame shows drawn content below the menu bar.
  void expect_no_flat_frame(const std::string& transition, const std::function<void()>& step,
                            const std::function<bool()>& arrived) {
    std::atomic<bool> done = false;
    std::vector<fs::path> frames;
    std::jthread sampler([&] {
      for (int index = 0; index < 200 && (!done || (frames.size() < 6 && index < 30)); ++index) {
        const fs::path file = artifacts_ / "frames" / (named(transition) + "-" + std::to_string(index) + ".png");
        if (testing::take_screenshot(window_, file)) frames.push_back(file);
      }
    });
    step();
    const bool reached = eventually(arrived, 90s);
    std::this_thread::sleep_for(1s);
    done = true;
    sampler.join();
    ASSERT_TRUE(reached) << transition << " did not arrive";
    // While the next document has not painted, the window may show the theme's canvas (which is
    // also the page's own first frame), never a flat frame of another colour (the engine's white).
    const testing::MeanColour canvas = dark() ? testing::MeanColour{0x17, 0x18, 0x25} : testing::MeanColour{0xf4, 0xf5, 0xfa};
    for (const auto& frame : frames) {
      if (contrast_of(frame, menu_rows) > flat_frame_contrast) continue;
      const auto colour = mean_colour_of(frame, menu_rows);
      ASSERT_TRUE(colour) << frame;
      EXPECT_LT(colour->largest_difference(canvas), 3) << transition << ": a blank frame of " << *colour << ", " << frame;
    }
  }

  bool shows_heading(const std::string& heading) const { return page().text_of("h1") == heading; }

  // Invokes a command the way the page's transport does.
  json invoke(const std::string& command) const {
    return page().evaluate("new Promise((resolve) => { const x = new XMLHttpRequest(); x.open('POST', '/__ipc/invoke/" +
                           command + "'); x.onload = () => resolve(JSON.parse(x.responseText)); x.send(); })");
  }

  fs::path artifacts_ = fs::path(TAVREN_E2E_ARTIFACT_DIR);
  testing::AppHome home_;
  std::optional<testing::RunningApp> app_;
  unsigned long window_ = 0;
  std::uint16_t debugging_port_ = testing::free_loopback_port();
};

TEST_P(ScreensTest, EveryScreenInTheRealWindow) {
  // A Core without a dashboard session at first, slow enough to watch the start-up card: its first
  // figure holds until the warmup answers, well past the window checks below even on a fast
  // machine (the later figures can pass in a fraction of a second there).
  home_.fake().reply(testing::FakeCoreCommand::bootstrap, testing::FakeCoreReply::document("bootstrap-minimal.json").delay(20s));
  home_.fake().write_home_file("approval-gate.json", testing::core_reply_text("approval-gate-password.json"));
  start();
  // The framed window fits the screen it opened on.
  std::optional<ScreenBox> box;
  std::optional<std::array<int, 4>> frame;
  ASSERT_TRUE(eventually([&] { return (box = client_box(window_)) && (frame = frame_extents(window_)); }, 20s))
      << "the window manager did not frame the window";
  std::this_thread::sleep_for(1s);
  box = client_box(window_);
  ASSERT_TRUE(box);
  const auto [left, right, top, bottom] = *frame;
  EXPECT_GE(box->x - left, 0);
  EXPECT_GE(box->y - top, 0);
  EXPECT_LE(box->x + box->width + right, screen_width);
  EXPECT_LE(box->y + box->height + bottom, screen_height) << "the framed window is taller than the screen";

  EXPECT_EQ(page().evaluate("matchMedia('(prefers-color-scheme: dark)').matches"), dark());

  // Start-up: the figure and the bar as painted show one value.
  ASSERT_TRUE(eventually([&] { return !page().text_of(".startup-progress-labels").empty(); }, 60s));
  json last_track;
  std::string last_figure;
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    const std::string figure = page().text_of(".startup-progress-labels span:last-child");
    const auto track = page().evaluate(
        "(() => { const t = document.querySelector('.startup-progress-track'); if (!t) return null;"
        " const r = t.getBoundingClientRect(); return [Math.round(r.x) + 2, Math.round(r.y + r.height / 2),"
        " Math.round(r.width) - 4]; })()");
    std::this_thread::sleep_for(400ms);  // past the bar's own short transition
    last_track = track;
    last_figure = figure;
    const fs::path file = artifacts_ / "frames" / (named("startup-bar") + ".png");
    if (!track.is_array() || figure.empty() || !testing::take_screenshot(window_, file)) continue;
    const std::string after = page().text_of(".startup-progress-labels span:last-child");
    // The figure may move on while the picture is taken; it moves by a few points at a time.
    if (after.empty() || std::abs(std::stoi(after) - std::stoi(figure)) > 3) continue;
    const ScreenBox row{track[0].get<int>(), view_top() + track[1].get<int>(), track[2].get<int>(), 1};
    auto share = painted_share(file, row);
    ASSERT_TRUE(share);
    if (std::abs(*share * 100 - std::stoi(figure)) > 6) {
      // On a loaded machine the window's picture can lag the page by a few frames: look once more
      // while the figure holds a second longer; a bar that disagrees with a figure it has had for
      // that long is a fault.
      std::this_thread::sleep_for(1s);
      if (!testing::take_screenshot(window_, file)) continue;
      if (page().text_of(".startup-progress-labels span:last-child") != figure) continue;
      share = painted_share(file, row);
      ASSERT_TRUE(share);
    }
    EXPECT_NEAR(*share * 100, std::stoi(figure), 6) << "the card reads " << figure << " then " << after;
    compared = true;
  }
  EXPECT_TRUE(compared) << "the start-up never held one figure long enough to compare: " << last_figure << " "
                        << last_track.dump();
  keep_screenshot("startup");

  // Recovery (a Core without a dashboard session, which the repair leaves alone).
  ASSERT_TRUE(eventually([&] { return shows_heading("Orvel Tavren could not finish starting"); }, 120s));
  keep_screenshot("recovery");

  // Settings from the shortcut, clicked with the pointer.
  expect_no_flat_frame("to-settings", [&] { ASSERT_TRUE(click_with_pointer("document.querySelector('button[aria-label=\"Open settings\"]')")); },
                       [&] { return page().text_of(".shell-page-header h1") == "Settings" && !page().text_of(".update-row-copy").empty(); });
  keep_screenshot("settings");

  // No file manager answers in this session: the page says where the log is.
  ASSERT_TRUE(page().click_button("Show logs folder"));
  const std::string log_path = home_.log_path().string();
  EXPECT_TRUE(eventually([&] { return page().text_of(".shell-feedback").find(log_path) != std::string::npos; }, 90s))
      << page().text_of(".shell-feedback");

  // Diagnostics; the summary copied with a click of the pointer lands on the X clipboard.
  expect_no_flat_frame("to-diagnostics", [&] { ASSERT_TRUE(page().click_button("Open diagnostics")); },
                       [&] { return page().text_of(".shell-page-header h1") == "Diagnostics"; });
  ASSERT_TRUE(eventually([&] { return page().button_disabled("Copy diagnostics summary") == false; }, 90s));
  ASSERT_TRUE(click_with_pointer(button("Copy diagnostics summary")));
  EXPECT_TRUE(eventually([&] {
    return page().text_of(".shell-feedback") == "Summary copied. It only contains version and platform facts.";
  }, 20s)) << page().text_of(".shell-feedback");
  const auto clipboard = testing::run_tool("xclip", QStringList{"-selection", "clipboard", "-o"});
  ASSERT_TRUE(clipboard) << "nothing on the clipboard";
  EXPECT_TRUE(clipboard->starts_with("Orvel Tavren Desktop diagnostics\nApp version: ")) << *clipboard;
  keep_screenshot("diagnostics");

  // Back to settings, and back to the start-up, which starts a new run.
  expect_no_flat_frame("diagnostics-back", [&] { ASSERT_TRUE(click_with_pointer(button("← Back to settings"))); },
                       [&] { return page().text_of(".shell-page-header h1") == "Settings"; });
  expect_no_flat_frame("settings-back", [&] { ASSERT_TRUE(click_with_pointer(button("← Back"))); },
                       [&] { return !page().text_of(".startup-progress-labels").empty(); });
  ASSERT_TRUE(eventually([&] { return shows_heading("Orvel Tavren could not finish starting"); }, 120s));

  // An update session with its approval form.
  invoke("desktop_begin_visible_core_update");
  ASSERT_TRUE(eventually([&] { return !page().text_of(".update-proof-form").empty(); }, 60s));
  const json input = page().evaluate(
      "(() => { const s = getComputedStyle(document.querySelector('.update-proof-field input'));"
      " const f = getComputedStyle(document.querySelector('.update-proof-form'));"
      " return [s.minHeight, s.borderRadius, s.paddingLeft, s.backgroundColor, s.caretColor, f.rowGap, f.paddingTop]; })()");
  const std::string surface = dark() ? "rgb(34, 35, 56)" : "rgb(255, 255, 255)";
  EXPECT_EQ(input, json({"44px", "10px", "12px", surface, "rgb(63, 65, 116)", "12px", "16px"}));
  keep_screenshot("update-session");
  invoke("desktop_abandon_visible_update");
  invoke("desktop_dismiss_update_session");
  ASSERT_TRUE(eventually([&] { return shows_heading("Orvel Tavren could not finish starting"); }, 60s));

}

// The Core's dashboard as the test serves it: drawn content, so that a blank frame stands out.
constexpr const char* drawn_dashboard =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Local dashboard</title></head>"
    "<body style=\"margin:0;background:#12c48b;font:32px sans-serif\"><h1 style=\"margin:40px\">Local dashboard</h1>"
    "<div style=\"margin:40px;height:300px;background:linear-gradient(90deg,#123,#fed)\"></div></body></html>";

// With a dashboard session from the first start: the hand-off, "Settings…" from the tray (the
// dashboard gives way to the application's page) and Back (a new start-up run that hands the window
// to the dashboard again), with frames sampled on both roads: there another render process takes
// the window, and until its document draws, the window shows the canvas only.
TEST_P(ScreensTest, TheDashboardHandOffAndTheTraysSettings) {
#ifndef TAVREN_TEST_HOOKS
  GTEST_SKIP() << "the tray's menu is read through the menu test hook (ORVEL_TAVREN_DESKTOP_E2E_MENUS), "
                  "built only with TAVREN_TEST_HOOKS";
#endif
  testing::DashboardStandIn dashboard(drawn_dashboard);
  testing::prepare_tray_home(home_, dashboard.port());
  start();
  std::optional<testing::ScreenRect> icon;
  ASSERT_TRUE(eventually([&] { return (icon = testing::find_docked_tray_icon(app_->pid())).has_value(); }, 60s))
      << "the icon did not dock in the tray";
  const std::string dashboard_origin = "http://127.0.0.1:" + std::to_string(dashboard.port()) + "/";
  const auto shows_dashboard = [&] {
    const auto pages = testing::devtools_pages(debugging_port_);
    return pages.size() == 1 && pages[0].url.starts_with(dashboard_origin) &&
           testing::evaluate_in_page(debugging_port_, dashboard_origin, "document.readyState").value_or(nullptr) == "complete";
  };
  ASSERT_TRUE(eventually(shows_dashboard, 120s)) << "the window did not hand over to the dashboard";
  keep_screenshot("dashboard");

  expect_no_flat_frame("tray-settings", [&] { testing::choose_in_tray_menu(home_, *app_, *icon, "desktop-settings"); },
                       [&] { return page().text_of(".shell-page-header h1") == "Settings"; });
  keep_screenshot("settings-from-dashboard");
  expect_no_flat_frame("settings-back-to-dashboard", [&] { ASSERT_TRUE(click_with_pointer(button("← Back"))); },
                       shows_dashboard);
}

#ifdef TAVREN_NEXT_DESKTOP_LIBRARY
// The self-update notice as the program draws it: the maker's release service (a loopback HTTPS
// stand-in) offers the next version as a signed package; the check from settings finds it.
TEST_P(ScreensTest, TheSelfUpdateNotice) {
  const testing::DesktopProgramFiles running{TAVREN_DESKTOP_EXECUTABLE, TAVREN_DESKTOP_LIBRARY};
  const testing::SignedDesktopPackage release({TAVREN_DESKTOP_EXECUTABLE, TAVREN_NEXT_DESKTOP_LIBRARY}, TAVREN_NEXT_VERSION);
  testing::DesktopInstallRoot install(running, TAVREN_RUNNING_VERSION);
  testing::TestCertificateAuthority authority;
  const testing::ServerIdentity identity = authority.issue_server_certificate();
  testing::LoopbackHttpsServer service(identity, testing::LoopbackHttpsOptions{.plain_http = true});
  service.set_route(testing::desktop_feed_path,
                    {.status = 200, .body = testing::desktop_feed(TAVREN_NEXT_VERSION, service.https_base() + testing::desktop_package_path,
                                                                  fs::file_size(release.file()), release.signature())});
  service.set_route(testing::desktop_package_path, {.status = 200, .body_file = release.file()});
  testing::use_test_update_service(home_, service.https_base(), service.https_base(), release.key(), authority.certificate(),
                                   debugging_port_);
  start(QString::fromStdString(install.stable_executable().string()));

  ASSERT_TRUE(page().open_settings(120s)) << "the page did not show the settings";
  ASSERT_TRUE(eventually([&] { return page().click_button("Check for updates now"); }, 90s));
  ASSERT_TRUE(eventually([&] { return page().shows("Update ready"); }, 60s)) << page().text();
  const json look = page().evaluate(
      "(() => { const n = getComputedStyle(document.querySelector('.self-update-notice'));"
      " const a = getComputedStyle(document.querySelector('.self-update-art'));"
      " return [n.borderTopColor, n.borderTopWidth, n.borderRadius, n.backgroundColor, n.boxShadow, n.paddingTop,"
      " a.width, a.backgroundColor, a.color]; })()");
  const json expected = dark() ? json({"rgb(75, 78, 107)", "1px", "13px", "rgb(41, 43, 67)", "rgba(30, 32, 52, 0.22) 0px 18px 50px 0px",
                                       "16px", "38px", "rgb(25, 58, 41)", "rgb(105, 227, 147)"})
                               : json({"rgb(205, 209, 223)", "1px", "13px", "rgb(255, 255, 255)", "rgba(30, 32, 52, 0.22) 0px 18px 50px 0px",
                                       "16px", "38px", "rgb(234, 249, 239)", "rgb(22, 134, 71)"});
  EXPECT_EQ(look, expected);
  keep_screenshot("self-update-notice");
}
#endif

INSTANTIATE_TEST_SUITE_P(ColourSchemes, ScreensTest, ::testing::Values("light", "dark"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavren
