// The settings and diagnostics screens in the real program inside the desktop session, with the
// fake Core: "Settings…" from the tray opens the settings screen (read from the page), launch at
// login writes and removes the autostart entry, the test notification reaches the notification
// server only with notifications on, the Core's checks run the fake Core's doctor, and the page
// takes the desktop's colour scheme from the settings portal, else from the GTK theme. Screenshots
// of both screens in both schemes are kept beside the test.
#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_process.h"
#include "app/desktop_page.h"
#include "support/devtools_client.h"
#include "tray_e2e_support.h"
#include "x11_tray.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::FakeCoreCommand;
using testing::RunningApp;

constexpr const char* test_title = "Orvel Tavren notification test";

fs::path screenshot_path(const std::string& name) {
  fs::create_directories(TAVREN_E2E_SCREENSHOT_DIR);
  return fs::path(TAVREN_E2E_SCREENSHOT_DIR) / (name + ".png");
}

// The session's settings portal, answering "color-scheme" with one value.
class SettingsPortal {
 public:
  explicit SettingsPortal(unsigned value) {
    process_.start(TAVREN_FAKE_SETTINGS_PORTAL, {QString::number(value)});
    ready_ = process_.waitForReadyRead(10'000) && process_.readAllStandardOutput().startsWith("ready");
  }
  ~SettingsPortal() {
    process_.terminate();
    if (!process_.waitForFinished(5'000)) process_.kill();
  }
  bool ready() const { return ready_; }

 private:
  QProcess process_;
  bool ready_ = false;
};

class SettingsScreensTest : public ::testing::Test {
 protected:
  void start() {
    testing::prepare_tray_home(home_, dashboard_.port());
    home_.set_environment("XDG_CONFIG_HOME", config_home().string());
    debugging_port_ = testing::free_loopback_port();
    home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port_));
    app_.emplace(home_, QStringList{}, RunningApp::StandardError::kept);
    ASSERT_TRUE(app_->running());
    ASSERT_TRUE(eventually([&] { return (icon_ = testing::find_docked_tray_icon(app_->pid())).has_value(); }))
        << "the icon did not dock in the tray";
    ASSERT_TRUE(eventually([&] { return testing::startup_hand_off_done(home_, dashboard_.port(), debugging_port_); }))
        << "the start-up road did not end on the dashboard";
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
    std::cerr << "--- its diagnostic log\n" << home_.log_text();
    std::cerr << "--- the page\n" << page("document.body ? document.body.innerText : ''").dump() << "\n";
  }

  fs::path config_home() const { return home_.home() / ".config"; }
  fs::path autostart_entry() const { return config_home() / "autostart" / "org.orvel.tavren.desktop.desktop"; }

  testing::DesktopPage desktop_page() const { return testing::DesktopPage(debugging_port_); }
  nlohmann::json page(const std::string& expression) const { return desktop_page().evaluate(expression); }
  std::string page_text(const std::string& selector) const { return desktop_page().text_of(selector); }
  bool click(const std::string& selector) const { return desktop_page().click(selector); }
  bool click_button(const std::string& text) const { return desktop_page().click_button(text); }
  bool button_disabled(const std::string& text) const { return desktop_page().button_disabled(text); }
  bool checked(const std::string& name) const {
    return page("document.querySelector('input[name=" + name + "]').checked") == true;
  }

  // "Settings…" from the tray menu, clicked once the menu is on the screen.
  void open_settings_from_tray() {
    std::optional<nlohmann::json> item;
    for (int attempt = 0; attempt < 5 && !item; ++attempt) {
      const std::size_t seen = testing::reported_menus(home_).size();
      testing::click_at(icon_->centre_x(), icon_->centre_y(), 3);
      eventually([&] {
        const auto menu = testing::next_menu(home_, "tray", seen, 0s);
        if (!menu) return false;
        auto entry = testing::menu_entry(*menu, "desktop-settings");
        if (!entry) return false;
        const int x = (*entry)["x"].get<int>() + (*entry)["width"].get<int>() / 2;
        const int y = (*entry)["y"].get<int>() + (*entry)["height"].get<int>() / 2;
        if (testing::process_window_shown_at(app_->pid(), x, y)) item = entry;
        return item.has_value();
      }, 10s);
    }
    ASSERT_TRUE(item.has_value()) << "the tray menu did not show Settings…";
    ASSERT_TRUE(testing::click_entry(*item));
    ASSERT_TRUE(eventually([&] { return page_text(".shell-page-header h1") == "Settings"; }, 30s))
        << "Settings… did not open the settings screen";
    // Neither the start-up's dashboard load nor its page's re-sent hand-off takes the window back.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(page_text(".shell-page-header h1"), "Settings") << "the start-up took the window back";
  }

  void keep_screenshot(const std::string& name) {
    ASSERT_EQ(app_->windows().size(), 1u);
    // Let the page paint what it just read before the window is taken.
    std::this_thread::sleep_for(1s);
    const auto file = screenshot_path(name);
    ASSERT_TRUE(testing::take_screenshot(app_->windows().at(0), file));
    RecordProperty(name, file.string());
    std::cout << "screenshot " << name << ": " << file.string() << "\n";
  }

  // The diagnostics screen from settings, its checks run to the verdict.
  void run_checks() {
    ASSERT_TRUE(click_button("Open diagnostics"));
    ASSERT_TRUE(eventually([&] { return page_text(".shell-page-header h1") == "Diagnostics"; }, 20s));
    const auto before = home_.fake().invocations(FakeCoreCommand::doctor).size();
    ASSERT_TRUE(click_button("Run checks"));
    ASSERT_TRUE(eventually([&] { return !page_text(".shell-doctor-result").empty(); }, 60s));
    EXPECT_EQ(page_text(".shell-doctor-result"),
              "Everything looks healthy\nPrivacy-safe local diagnostics completed. No diagnostic payload was exposed "
              "to the WebView or uploaded.");
    EXPECT_EQ(home_.fake().invocations(FakeCoreCommand::doctor).size(), before + 1);
    const auto doctor = home_.event("core_doctor", "succeeded");
    ASSERT_TRUE(doctor.has_value());
    EXPECT_EQ((*doctor)["detail"], "Orvel Tavren Core completed the local action.");
  }

  bool prefers_dark() const { return page("matchMedia('(prefers-color-scheme: dark)').matches") == true; }

  testing::DashboardStandIn dashboard_;
  AppHome home_;
  std::optional<RunningApp> app_;
  std::optional<testing::ScreenRect> icon_;
  std::uint16_t debugging_port_ = 0;
};

TEST_F(SettingsScreensTest, SettingsFromTheTrayLaunchAtLoginTheTestNotificationAndTheChecksInTheLightScheme) {
  // The portal's light preference wins over a GTK theme that prefers dark.
  fs::create_directories(config_home() / "gtk-3.0");
  std::ofstream(config_home() / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  SettingsPortal portal(2);
  ASSERT_TRUE(portal.ready());
  testing::NotificationMonitor notifications(home_.home() / "notifications.txt");
  start();
  open_settings_from_tray();
  EXPECT_FALSE(prefers_dark());
  EXPECT_EQ(page_text(".update-row-copy strong"), "Desktop app");

  // Launch at login on: the autostart entry starts this program; off: it is gone.
  ASSERT_FALSE(fs::exists(autostart_entry()));
  ASSERT_TRUE(click("input[name=launchAtLogin]"));
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart_entry()); }, 20s)) << "no autostart entry was written";
  const std::string entry = testing::read_file(autostart_entry());
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(TAVREN_DESKTOP_EXECUTABLE).string() + "\"\n"), std::string::npos)
      << entry;
  EXPECT_TRUE(eventually([&] { return page_text(".shell-feedback") == "Desktop preferences saved locally."; }, 20s));
  EXPECT_TRUE(checked("launchAtLogin"));
  keep_screenshot("settings-light");
  ASSERT_TRUE(eventually([&] { return page("document.querySelector('input[name=launchAtLogin]').disabled") == false; }));
  ASSERT_TRUE(click("input[name=launchAtLogin]"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(autostart_entry()); }, 20s)) << "the autostart entry stayed";

  // Notifications off: the test cannot be sent and nothing reaches the server; on: exactly one.
  ASSERT_TRUE(eventually([&] { return page("document.querySelector('input[name=notifications]').disabled") == false; }));
  ASSERT_TRUE(click("input[name=notifications]"));
  ASSERT_TRUE(eventually([&] { return !checked("notifications") && button_disabled("Send test notification"); }, 20s));
  EXPECT_FALSE(click_button("Send test notification"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(notifications.count(test_title), 0u);
  ASSERT_TRUE(eventually([&] { return page("document.querySelector('input[name=notifications]').disabled") == false; }));
  ASSERT_TRUE(click("input[name=notifications]"));
  ASSERT_TRUE(eventually([&] { return checked("notifications") && !button_disabled("Send test notification"); }, 20s));
  ASSERT_TRUE(click_button("Send test notification"));
  EXPECT_TRUE(eventually([&] { return notifications.count(test_title) == 1; }, 20s));
  EXPECT_TRUE(eventually([&] {
    return page_text(".shell-settings-note [role=status]").starts_with("A test notification was requested.");
  }, 20s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(notifications.count(test_title), 1u) << "more than one notification was sent";

  run_checks();
  keep_screenshot("diagnostics-light");
}

TEST_F(SettingsScreensTest, WithoutAPortalTheGtkThemesDarkVariantMakesThePageDark) {
  fs::create_directories(config_home() / "gtk-3.0");
  std::ofstream(config_home() / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  start();
  open_settings_from_tray();
  EXPECT_TRUE(prefers_dark());
  EXPECT_EQ(page("getComputedStyle(document.querySelector('.onboarding-card')).backgroundColor"),
            "rgba(34, 35, 56, 0.96)");
  keep_screenshot("settings-dark");
  run_checks();
  keep_screenshot("diagnostics-dark");
}

TEST_F(SettingsScreensTest, APortalThatPrefersDarkMakesThePageDark) {
  SettingsPortal portal(1);
  ASSERT_TRUE(portal.ready());
  start();
  open_settings_from_tray();
  EXPECT_TRUE(prefers_dark());
}

}  // namespace
}  // namespace tavren
