// The real program's tray on a StatusNotifierItem host (this test's own, on the desktop session's
// bus): the item it exports, its dbusmenu read and clicked as a panel does, the tray following
// the Core through a sequence of bootstraps, and the notifications the session's notification
// server received for it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app_process.h"
#include "status_notifier_host.h"
#include "support/qt_wait.h"
#include "tray_e2e_support.h"
#include "../app/x11_window.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AppHome;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::MenuEntry;
using testing::RunningApp;
using testing::wait_until;

constexpr const char* decision_title = "Orvel Tavren needs a decision";
constexpr const char* attention_title = "Orvel Tavren needs attention";

std::string shown_entries(const std::vector<MenuEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += "[" + (entry.separator ? std::string("-") : entry.shown) + "]";
  return text;
}

class TrayStatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.start()) << "another watcher holds the name"; }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- the program's standard error\n" << testing::read_file(home_.stderr_path());
    std::cerr << "--- its diagnostic log\n" << home_.log_text();
  }

  // The shown text of the entry with the menu's id, by position in the tray menu.
  std::string entry_text(std::size_t position) {
    const auto entries = host_.menu();
    if (!entries || entries->size() <= position) return {};
    return (*entries)[position].shown;
  }
  // Chooses the entry at the position and waits until the tray has finished with that action.
  void choose_and_wait(std::size_t position, std::size_t navigations) {
    const auto entries = host_.menu();
    ASSERT_TRUE(entries && entries->size() > position);
    ASSERT_TRUE(host_.click((*entries)[position].id));
    ASSERT_TRUE(wait_until([&] { return home_.events_named("tray_navigation").size() == navigations; }, 60'000))
        << "navigation " << navigations;
  }
  std::string tooltip() {
    const auto properties = host_.properties();
    return properties ? properties->tooltip_title : std::string();
  }

  testing::StatusNotifierHost host_;
  testing::DashboardStandIn dashboard_;
  AppHome home_;
};

TEST_F(TrayStatusNotifierTest, TheItemFollowsTheCoreAndItsMenuActs) {
  testing::prepare_tray_home(home_, dashboard_.port());
  const std::uint16_t debugging_port = testing::free_loopback_port();
  home_.set_environment("QTWEBENGINE_REMOTE_DEBUGGING", testing::remote_debugging_value(debugging_port));
  // protected → two pending approvals → one more → a Core too new → protected
  home_.fake().sequence(
      FakeCoreCommand::bootstrap,
      {FakeCoreReply::document("bootstrap-ready.json")
           .patch({{"cloud", {{"status", "error"}, {"detail", "Sync & retry_later & again\nnow"}}}}),
       testing::bootstrap_pending({"apr_1", "apr_2"}), testing::bootstrap_pending({"apr_1", "apr_2", "apr_3"}),
       FakeCoreReply::document("bootstrap-ready.json").patch({{"coreVersion", "4.0.0"}}),
       FakeCoreReply::document("bootstrap-ready.json")});
  testing::NotificationMonitor notifications(home_.app_data_dir().parent_path() / "notifications.txt");
  RunningApp app(home_, {}, RunningApp::StandardError::kept);

  ASSERT_TRUE(wait_until([&] { return host_.has_item(); }, 60'000)) << "no item registered with the watcher";
  ASSERT_TRUE(wait_until([&] { return entry_text(0) == "Protected"; }, 60'000)) << shown_entries(*host_.menu());
  // The page hands the window to the dashboard at start; tray actions come after that.
  ASSERT_TRUE(wait_until([&] { return testing::startup_hand_off_done(home_, dashboard_.port(), debugging_port); }, 60'000));

  const auto properties = host_.properties();
  ASSERT_TRUE(properties.has_value());
  EXPECT_EQ(properties->id, "orvel-tavren-desktop");
  EXPECT_EQ(properties->title, "orvel-tavren-desktop") << "Qt gives the application name here too";
  EXPECT_EQ(properties->status, "Active");
  EXPECT_FALSE(properties->item_is_menu) << "a left click activates, the menu opens on a right click";
  EXPECT_EQ(properties->tooltip_title, "Orvel Tavren — Protected");
  bool has_built_in_image = false;
  for (const auto& icon : properties->icons) has_built_in_image |= icon.width == 64 && icon.height == 64 && icon.bytes == 16384;
  EXPECT_TRUE(has_built_in_image) << "the 64 x 64 RGBA image";

  const auto entries = host_.menu();
  ASSERT_TRUE(entries.has_value());
  struct Expected {
    std::string shown;  // "-": a separator
    bool enabled;
  };
  const std::vector<Expected> expected = {
      {"Protected", false},         {"", false},          {"-", true},           {"Open Orvel Tavren", true},
      {"Review approvals", true},   {"-", true},          {"Updates are managed externally", false},
      {"-", true},                  {"Settings…", true}, {"Quit Orvel Tavren", true}};
  ASSERT_EQ(entries->size(), expected.size()) << shown_entries(*entries);
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const auto& entry = (*entries)[index];
    EXPECT_EQ(entry.separator, expected[index].shown == "-") << index;
    if (entry.separator) continue;
    if (!expected[index].shown.empty()) {
      EXPECT_EQ(entry.shown, expected[index].shown) << index;
    }
    EXPECT_EQ(entry.enabled, expected[index].enabled) << index << " " << entry.shown;
  }
  // Core text as it is, "&" and "_" included, on one line.
  EXPECT_TRUE((*entries)[1].shown.starts_with(
      "2/2 tools protected · 2 blocked today · Sync & retry_later & again now · last checked "))
      << (*entries)[1].shown << " (label " << (*entries)[1].label << ")";

  // Two pending approvals: one decision notification.
  choose_and_wait(4, 1);
  EXPECT_EQ(entry_text(0), "2 approvals need review");
  EXPECT_EQ(entry_text(4), "Review 2 pending approvals");
  EXPECT_EQ(tooltip(), "Orvel Tavren — 2 approvals need review");
  EXPECT_TRUE(entry_text(1).starts_with("2 pending · 2/2 tools protected · ")) << entry_text(1);
  EXPECT_TRUE(wait_until([&] { return notifications.count(decision_title) == 1; }, 20'000));
  EXPECT_TRUE(wait_until([&] { return testing::route_loads(dashboard_, "/inbox") == 1; }, 30'000));

  // One more: one more decision notification.
  choose_and_wait(4, 2);
  EXPECT_EQ(entry_text(0), "3 approvals need review");
  EXPECT_EQ(entry_text(4), "Review 3 pending approvals");
  EXPECT_TRUE(wait_until([&] { return notifications.count(decision_title) == 2; }, 20'000));

  // A Core too new: "Core update required" and one attention notification.
  choose_and_wait(4, 3);
  EXPECT_EQ(entry_text(0), "Core update required");
  EXPECT_EQ(entry_text(4), "Review approvals (count unavailable)");
  EXPECT_EQ(tooltip(), "Orvel Tavren — Core update required");
  EXPECT_EQ(home_.events_named("tray_navigation").back()["code"], "core_unsupported_version");
  EXPECT_TRUE(wait_until([&] { return notifications.count(attention_title) == 1; }, 20'000));

  // Protected again: the state got better, nothing is sent.
  choose_and_wait(3, 4);
  EXPECT_EQ(entry_text(0), "Protected");
  EXPECT_EQ(tooltip(), "Orvel Tavren — Protected");
  testing::spin_for(2000);
  EXPECT_EQ(notifications.count(decision_title), 2u) << "none repeated";
  EXPECT_EQ(notifications.count(attention_title), 1u);

  // A left click (the panel's Activate) brings the hidden window back; a right click only asks
  // for the menu.
  ASSERT_TRUE(wait_until([&] { return app.windows().size() == 1; }));
  ASSERT_TRUE(testing::request_window_close(app.windows().at(0)));
  ASSERT_TRUE(wait_until([&] { return app.windows().empty(); })) << "closing did not hide the window";
  EXPECT_TRUE(host_.context_menu(10, 10));
  testing::spin_for(1000);
  EXPECT_TRUE(app.windows().empty()) << "a right click does not show the window";
  EXPECT_TRUE(host_.activate(10, 10));
  EXPECT_TRUE(wait_until([&] { return app.windows().size() == 1; })) << "Activate did not bring the window back";

  // Quit from the menu.
  const auto quit = host_.entry("Quit Orvel Tavren");
  ASSERT_TRUE(quit.has_value());
  host_.click(quit->id);  // the program may end before it answers
  ASSERT_TRUE(app.wait_for_exit(20'000));
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace tavren
