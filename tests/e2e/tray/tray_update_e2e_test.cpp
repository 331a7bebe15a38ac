// The real program's "Check for Updates…" in the desktop session's system tray, with no Core in
// reach and a loopback release service: the item reads "Checking for updates…" while the check
// runs, the result shows as the update session in the window and as a notification, and the item
// comes back each time. A check chosen while an approval prompt is on screen leaves the prompt to
// the user; a check that finds a Desktop update shows the install in the window and its percent
// in the item.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/app_process.h"
#include "app/desktop_page.h"
#include "self_update/desktop_release.h"
#include "support/devtools_client.h"
#include "support/loopback_https_server.h"
#include "support/test_certificate_authority.h"
#include "tray_e2e_support.h"
#include "x11_tray.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::RunningApp;

constexpr std::string_view app_page_prefix = "tavren://localhost/";
constexpr const char* list_target = "/repos/orvel-labs/orvel-tavren/releases?per_page=100";
constexpr const char* feed_target = "/rss/project/orvel-tavren/releases.xml";
// The reviewed Core of the build, which setup reports as the current version when no Core runs.
constexpr const char* current_version = "3.0.193";

std::string asset_name(const std::string& version) {
  return "orvel-tavren-core-" + version + "-x86_64-unknown-linux-gnu";
}

class TrayUpdateTest : public ::testing::Test {
 protected:
  TrayUpdateTest() : identity_(ca_.issue_server_certificate()) { service_.emplace(identity_); }

  // A release list with the current version's complete release, the feed listing `listed`, and
  // the manifest of the current version. The list answers after `delay`.
  void serve(const std::vector<std::string>& listed, std::chrono::milliseconds delay) {
    const std::string base = service_->https_base();
    const std::string tag = std::string("v") + current_version;
    const std::string download = base + "/orvel-labs/orvel-tavren/releases/download/" + tag + "/";
    const nlohmann::json releases = nlohmann::json::array(
        {{{"tag_name", tag},
          {"prerelease", false},
          {"assets",
           {{{"name", asset_name(current_version)}, {"browser_download_url", download + asset_name(current_version)}, {"size", 1}},
            {{"name", asset_name(current_version) + ".json"},
             {"browser_download_url", download + asset_name(current_version) + ".json"},
             {"size", 1}}}}}});
    testing::HttpsRoute list;
    list.body = releases.dump();
    list.delay = delay;
    service_->set_route(list_target, list);
    std::string feed = "<rss>";
    for (const auto& version : listed) feed += "<link>" + base + "/project/orvel-tavren/" + version + "/</link>";
    testing::HttpsRoute feed_route;
    feed_route.body = feed + "</rss>";
    service_->set_route(feed_target, feed_route);
    testing::HttpsRoute manifest;
    manifest.body = "{}";
    service_->set_route("/orvel-labs/orvel-tavren/releases/download/" + tag + "/" + asset_name(current_version) + ".json",
                        manifest);
    // The Desktop's own update feed, which the check asks first: no Desktop update (204).
    testing::HttpsRoute no_desktop_update;
    no_desktop_update.status = 204;
    service_->set_route("/api/tavren/desktop/updater/latest.json", no_desktop_update);
  }

  void start(const QString& executable = TAVREN_DESKTOP_EXECUTABLE) {
    testing::prepare_tray_home(home_, dashboard_.port());
    home_.use_bundled_core();  // and there is none beside the program: no Core at all
    home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_RELEASE_BASE", service_->https_base());
    home_.set_environment("ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE", service_->https_base());
    home_.set_environment("CURL_CA_BUNDLE", ca_.certificate().string());
    debugging_port_ = testing::free_loopback_port();
    home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port_));
    app_.emplace(home_, QStringList{}, RunningApp::StandardError::kept, executable);
    ASSERT_TRUE(app_->running());
    ASSERT_TRUE(eventually([&] { return (icon_ = testing::find_docked_tray_icon(app_->pid())).has_value(); }, 60s))
        << "the icon did not dock in the tray";
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
    std::cerr << "--- its diagnostic log\n" << home_.log_text();
  }

  nlohmann::json open_tray_menu() { return testing::open_tray_menu(home_, *app_, *icon_); }
  void close_tray_menu(const nlohmann::json& menu) { testing::close_tray_menu(*app_, menu); }
  nlohmann::json update_item() {
    const auto menu = open_tray_menu();
    const auto item = testing::menu_entry(menu, "core-update");
    close_tray_menu(menu);
    return item.value_or(nlohmann::json::object());
  }
  void choose_check_for_updates() {
    const auto menu = open_tray_menu();
    const auto item = testing::menu_entry(menu, "core-update");
    ASSERT_TRUE(item.has_value()) << menu.dump();
    ASSERT_EQ(testing::shown_in_menu((*item)["text"]), "Check for Updates…");
    testing::click_when_shown(*app_, *item);
  }
  nlohmann::json item_now() {
    const auto item = update_item();
    return {{"text", testing::shown_in_menu(item.value("text", ""))}, {"enabled", item.value("enabled", true)}};
  }
  std::string page_text() {
    const auto text = testing::evaluate_in_page(debugging_port_, app_page_prefix, "document.body.innerText");
    return text && text->is_string() ? text->get<std::string>() : std::string();
  }

  // One check: the item busy while it runs, then the session and the notification, then the
  // item back.
  void check_and_expect(const std::string& session_title, const std::string& notification,
                        testing::NotificationMonitor& monitor, bool slow) {
    const std::size_t notified = monitor.count(notification);
    choose_check_for_updates();
    if (slow) {
      const auto busy = update_item();
      EXPECT_EQ(testing::shown_in_menu(busy.value("text", "")), "Checking for updates…") << busy.dump();
      EXPECT_FALSE(busy.value("enabled", true));
    }
    EXPECT_TRUE(eventually([&] { return page_text().find(session_title) != std::string::npos; }, 60s))
        << "the session did not show \"" << session_title << "\": " << page_text();
    EXPECT_TRUE(eventually([&] { return monitor.count(notification) == notified + 1; }, 30s))
        << "no notification \"" << notification << "\"";
    nlohmann::json back;
    EXPECT_TRUE(eventually([&] {
      back = update_item();
      return testing::shown_in_menu(back.value("text", "")) == "Check for Updates…" && back.value("enabled", false);
    }, 30s)) << back.dump();
  }

  testing::TestCertificateAuthority ca_;
  testing::ServerIdentity identity_;
  std::optional<testing::LoopbackHttpsServer> service_;
  testing::DashboardStandIn dashboard_;
  AppHome home_;
  std::optional<RunningApp> app_;
  std::optional<testing::ScreenRect> icon_;
  std::uint16_t debugging_port_ = 0;
};

TEST_F(TrayUpdateTest, CurrentPublishingAndAServiceThatIsDown) {
  testing::NotificationMonitor monitor(home_.home().parent_path() / "notifications.txt");
  serve({current_version}, 4s);
  start();
  ASSERT_TRUE(eventually([&] { return home_.event("core_warmup", "failed").has_value(); }, 120s))
      << "the warmup should find no Core";

  check_and_expect("Tavren CLI is up to date", "Tavren CLI is up to date", monitor, true);
  serve({"3.0.194", current_version}, 0ms);
  check_and_expect("Tavren CLI is still publishing", "Tavren CLI is still publishing", monitor, false);
  service_.reset();  // the service is down: nothing listens on its port
  check_and_expect("The update didn't finish", "Couldn't check for updates", monitor, false);

  // The log holds what the checks did, and no address in it carries a token.
  const std::string log = home_.log_text();
  EXPECT_EQ(log.find(testing::tray_token), std::string::npos);
  EXPECT_EQ(log.find("tavren-token="), std::string::npos);
  EXPECT_GE(home_.events_named("native_frontend_restore").size(), 3u);
}

}  // namespace
}  // namespace tavren

namespace tavren {
namespace {

TEST_F(TrayUpdateTest, ACheckWhileTheApprovalPromptIsShownLeavesItAndTheUpdateGoesOn) {
  serve({current_version}, 0ms);
  home_.fake().write_home_file("approval-gate.json", testing::core_reply_text("approval-gate-password.json"));
  start();
  testing::DesktopPage page(debugging_port_);
  ASSERT_TRUE(eventually([&] { return home_.event("core_warmup", "failed").has_value(); }, 120s));
  nlohmann::json begun;
  ASSERT_TRUE(eventually([&] { return (begun = page.invoke("desktop_begin_visible_core_update")).is_object(); }, 60s));
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  ASSERT_TRUE(eventually([&] { return page.text_of(".update-proof-field span") == "Approval password"; }, 60s))
      << page.text();

  // The tray's check only brings the window forward; the prompt and what was typed stay.
  ASSERT_TRUE(page.type_into("input[name=password]", "Orvel-E2E-Approval-7713"));
  const std::size_t restores = home_.events_named("native_frontend_restore").size();
  choose_check_for_updates();
  ASSERT_TRUE(eventually([&] { return home_.events_named("native_frontend_restore").size() > restores; }, 30s));
  std::this_thread::sleep_for(3s);  // room for a check that would publish over the prompt
  EXPECT_EQ(page.text_of(".startup-card h1"), "Tavren CLI needs your OK to update") << page.text();
  EXPECT_EQ(page.evaluate("document.querySelector('input[name=password]').value"), "Orvel-E2E-Approval-7713");
  EXPECT_EQ(item_now(), (nlohmann::json{{"text", "Check for Updates…"}, {"enabled", true}}));

  // The password is accepted and the update runs (and, with no Core to update, reports why).
  ASSERT_TRUE(page.click(".update-proof-form button[type=submit]"));
  nlohmann::json session;
  ASSERT_TRUE(eventually([&] {
    session = page.invoke("desktop_get_update_session").value("value", nlohmann::json());
    return session.value("phase", "") == "failed" || session.value("phase", "") == "succeeded";
  }, 120s)) << page.text();
  EXPECT_TRUE(session.value("error", "").starts_with("Core update was not applied.")) << session.dump();
  EXPECT_TRUE(eventually([&] { return page.shows("The update didn't finish"); }, 30s)) << page.text();
}

TEST_F(TrayUpdateTest, ACheckThatFindsADesktopUpdateShowsTheInstallInTheWindowAndTheItem) {
  // The program runs from an install root that updates itself; the feed offers a newer version
  // whose package stops coming after 42 % (until the download gives up, a minute later).
  const testing::DesktopInstallRoot install({TAVREN_DESKTOP_EXECUTABLE, TAVREN_DESKTOP_LIBRARY}, TAVREN_RUNNING_VERSION);
  serve({current_version}, 0ms);
  constexpr std::uint64_t package_size = 1'000'000;
  service_->set_route(testing::desktop_feed_path,
                      {.body = testing::desktop_feed("99.0.0", service_->https_base() + testing::desktop_package_path,
                                                     package_size, "untrusted comment: not checked here\nRWQ=")});
  service_->set_route(testing::desktop_package_path,
                      {.generated_body_size = package_size, .stall_after_bytes = package_size * 42 / 100});
  start(QString::fromStdString(install.stable_executable().string()));
  ASSERT_TRUE(eventually([&] { return home_.event("core_warmup", "failed").has_value(); }, 120s));

  choose_check_for_updates();
  nlohmann::json item;
  EXPECT_TRUE(eventually([&] {
    item = item_now();
    return item == nlohmann::json{{"text", "Updating Orvel Tavren… 42%"}, {"enabled", false}};
  }, 60s)) << item.dump() << "\n" << home_.log_text();
  EXPECT_EQ(page_text().find("Checking for updates"), std::string::npos) << page_text();
  const std::string shown = page_text();
  EXPECT_NE(shown.find("Updating the Desktop app"), std::string::npos) << shown;
  EXPECT_NE(shown.find("99.0.0"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tavren
