// The tray following the Core: the items, tooltip and notifications of a refresh, the update
// item's label, and the Core version the tray shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "app/tray_status.h"
#include "core/core_executable.h"
#include "core/preferences.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "tray_test_support.h"

namespace tavren {
namespace {

using testing::ScopedVariable;
using testing::TrayFixture;

// The id is the only part that varies, and it is what tells a new approval from one already seen.
ApprovalRequest approval(std::string id) {
  ApprovalRequest request;
  request.id = std::move(id);
  request.created_at = "2025-03-01T09:00:00Z";
  return request;
}

// Describes a healthy, connected Core, so the status line and notifications depend on the pending
// list alone. The observed time reappears unchanged at the end of the tray's summary.
CoreBootstrap bootstrap_with(std::vector<ApprovalRequest> pending, RuntimeStatus status = RuntimeStatus::ready) {
  CoreBootstrap bootstrap;
  bootstrap.core_version = "3.0.193";
  bootstrap.status = status;
  bootstrap.protection.state = ProtectionState::protected_;
  bootstrap.daemon.running = true;
  bootstrap.cloud.status = "connected";
  bootstrap.observed_at = "2025-03-01T09:30:00Z";
  bootstrap.pending_approvals = std::move(pending);
  return bootstrap;
}

void save_notifications_preference(const testing::FakeApplication& app, bool notifications) {
  DesktopPreferences preferences;
  preferences.notifications = notifications;
  // A failed ASSERT leaves only this helper, not the test that called it. The other preferences
  // are written with their default values.
  ASSERT_TRUE(save_preferences(app, preferences));
}

TEST(TrayRefreshTest, ARefreshSetsTheItemsAndTooltipOnTheMainThread) {
  TrayFixture tray;
  // The refresh is called directly from the test's thread, while the items note any change made
  // off the main thread. It has to hand the changes over and finish them before it returns, as the
  // texts are read straight away.
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("a"), approval("b")}));
  EXPECT_EQ(tray.status->text(), "2 approvals need review");
  EXPECT_EQ(tray.summary->text(),
            "2 pending · No protected tools detected · Cloud connected · received unknown · applied unknown · last "
            "checked 2025-03-01T09:30:00Z");
  EXPECT_EQ(tray.route_inbox->text(), "Review 2 pending approvals");
  EXPECT_TRUE(tray.route_inbox->enabled());
  EXPECT_EQ(tray.icon->tooltip(), "Orvel Tavren — 2 approvals need review");
  EXPECT_FALSE(tray.status->enabled()) << "the status lines stay disabled";
  EXPECT_EQ(tray.tray->cached_core_version(), "3.0.193");
  for (const auto* item : {tray.status.get(), tray.summary.get(), tray.route_inbox.get(), tray.core_update.get()}) {
    EXPECT_FALSE(item->changed_off_main_thread());
  }
  EXPECT_FALSE(tray.icon->changed_off_main_thread());

  // The true argument stands for a Core that needs an update. Every line is replaced, so the count
  // of 2 from the refresh before does not linger next to an unknown state.
  show_tray_core_unknown(tray.app, true);
  EXPECT_EQ(tray.status->text(), "Core update required");
  EXPECT_EQ(tray.summary->text(), "Cloud state could not be checked · local protection state is unknown");
  EXPECT_EQ(tray.route_inbox->text(), "Review approvals (count unavailable)");
  EXPECT_EQ(tray.icon->tooltip(), "Orvel Tavren — Core update required");
}

TEST(TrayRefreshTest, CoreTextsReachTheTrayAsOneBoundedLine) {
  TrayFixture tray;
  CoreBootstrap bootstrap = bootstrap_with({});
  bootstrap.cloud.status = "error";
  // The detail holds a line break, characters that menus or markup may treat specially, and 2000
  // dots to pass the length limit. The break must become a space, and "&" and "<b>" must come
  // through as they are.
  bootstrap.cloud.detail = "Sync & retry\nfailed <b>twice</b>" + std::string(2000, '.');
  refresh_tray_from_snapshot(tray.app, bootstrap);
  const std::string summary = tray.summary->text();
  EXPECT_TRUE(summary.starts_with("No protected tools detected · Sync & retry failed <b>twice</b>...")) << summary;
  EXPECT_TRUE(summary.ends_with("…"));
  // The limit counts characters, not bytes. UTF-8 continuation bytes have the form 10xxxxxx and
  // are left out, so "…" with its three bytes counts as one.
  const auto characters = std::count_if(summary.begin(), summary.end(), [](char byte) { return (byte & 0xC0) != 0x80; });
  EXPECT_LE(static_cast<std::size_t>(characters), tray_menu_text_limit);
  EXPECT_EQ(summary.find('\n'), std::string::npos);
}

TEST(TrayRefreshTest, NotificationsFollowTheRulesAndThePreference) {
  TrayFixture tray;
  // Titles pile up over the whole test, so the sizes below are running totals: 1 after a and b,
  // still 1 when the same two come again, 2 once c joins them, and 3 with the required Core
  // update.
  const auto titles = [&] { return tray.app.notifications.titles(); };
  refresh_tray_from_snapshot(tray.app, bootstrap_with({}));
  EXPECT_TRUE(titles().empty()) << "the first refresh never notifies attention";
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("a"), approval("b")}));
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("a"), approval("b")}));
  EXPECT_EQ(titles(), std::vector<std::string>{"Orvel Tavren needs a decision [inbox]"});
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("a"), approval("b"), approval("c")}));
  EXPECT_EQ(titles().size(), 2u);
  show_tray_core_unknown(tray.app, true);
  EXPECT_EQ(titles().back(), "Orvel Tavren needs attention");
  show_tray_core_unknown(tray.app, false);
  EXPECT_EQ(titles().size(), 3u) << "unavailable is below update required";

  // With notifications off nothing is sent, but the tray still takes note of what it saw.
  save_notifications_preference(tray.app, false);
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("d")}));
  save_notifications_preference(tray.app, true);
  // Approval d was already noted while notifications were off, so turning them on does not
  // announce it late and the total stays at 3. The new e raises it to 4.
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("d")}));
  EXPECT_EQ(titles().size(), 3u);
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("d"), approval("e")}));
  EXPECT_EQ(titles().size(), 4u);
}

TEST(TrayRefreshTest, WithoutATrayARefreshChangesNothingAndSendsNothing) {
  TrayFixture tray(false);
  // With a tray, a pending approval and a required Core update would each be worth a notification,
  // so silence here comes from the missing tray.
  refresh_tray_from_snapshot(tray.app, bootstrap_with({approval("a")}));
  show_tray_core_unknown(tray.app, true);
  EXPECT_TRUE(tray.app.notifications.titles().empty());
}

TEST(TrayRefreshTest, TheUpdateItemFollowsTheOverrideTheDesktopAndTheCoreUpdates) {
  TrayFixture tray;
  ScopedVariable no_override(std::string(core_override_variable), nullptr);
  // Label and enabled state are joined into one text, so each check covers both.
  const auto item = [&] { return tray.core_update->text() + (tray.core_update->enabled() ? "" : " (disabled)"); };

  refresh_tray_update_item(tray.app);
  EXPECT_EQ(item(), "Check for Updates…");

  CoreUpdateStatus offered = make_default_core_update_status();
  offered.current_version = "3.0.190";
  offered.latest_version = "3.0.200";
  tray.core_updates->set_status(offered);
  refresh_tray_update_item(tray.app);
  EXPECT_EQ(item(), "Update Orvel Tavren");

  DesktopUpdateStatus desktop = make_default_desktop_update_status("3.0.96");
  desktop.phase = DesktopUpdatePhase::installing;
  desktop.percent = 42;
  // Publishing the Desktop's status refreshes the item by itself, which is why no separate refresh
  // follows. The Core update offered above is still stored and merely outranked.
  publish_desktop_update_status(*tray.desktop_updates, tray.app, desktop);
  EXPECT_EQ(item(), "Updating Orvel Tavren… 42% (disabled)") << "the Desktop's install comes first";
  desktop.percent.reset();
  publish_desktop_update_status(*tray.desktop_updates, tray.app, desktop);
  EXPECT_EQ(item(), "Updating Orvel Tavren… (disabled)");
  desktop.phase = DesktopUpdatePhase::ready;
  publish_desktop_update_status(*tray.desktop_updates, tray.app, desktop);
  EXPECT_EQ(item(), "Restart to update Orvel Tavren");

  // While a tray update owns the item, nothing here touches it.
  ASSERT_TRUE(tray.tray->claim_tray_update());
  // Changes are counted because setting the same label again would not show in the text. The
  // refresh and the newly cached version must both leave the item alone.
  const int changes = tray.core_update->changes();
  refresh_tray_update_item(tray.app);
  cache_tray_core_version(tray.app, "3.0.1");
  EXPECT_EQ(tray.core_update->changes(), changes);
  tray.tray->clear_tray_update();

  // The override counts only when it resolves as the Core in use.
  for (const char* unusable : {"/nonexistent/core.exe", ""}) {
    // The variable is restored at the end of each round, so the second value does not build on the
    // first. Neither a missing file nor an empty value may switch the item to external management.
    ScopedVariable override(std::string(core_override_variable), unusable);
    refresh_tray_update_item(tray.app);
    EXPECT_EQ(item(), "Restart to update Orvel Tavren") << "override \"" << unusable << "\" names no Core";
  }
  testing::TempDir directory;
  testing::FakeCore core(directory.path());
  testing::ScopedFakeCoreEnvironment environment(core);
  // The Desktop update is still ready and the Core update still offered, so this label shows that
  // a usable override outranks both.
  refresh_tray_update_item(tray.app);
  EXPECT_EQ(item(), "Updates are managed externally (disabled)");
}

TEST(TrayRefreshTest, TheDisplayedVersionRunsTheCoreOnlyWhenNothingElseKnowsIt) {
  TrayFixture tray;
  testing::TempDir directory;
  testing::FakeCore core(directory.path());
  // The cache, the fake Core and the update status each get a version of their own, so the result
  // tells which source was used.
  core.core_version("3.0.150");
  testing::ScopedFakeCoreEnvironment environment(core);

  tray.tray->set_cached_core_version("3.0.193");
  EXPECT_EQ(resolve_displayed_core_version(tray.app), "3.0.193");
  EXPECT_TRUE(core.invocations(testing::FakeCoreCommand::version).empty());

  tray.tray->set_cached_core_version(std::nullopt);
  EXPECT_EQ(resolve_displayed_core_version(tray.app), "3.0.150");
  // The cached version above started no Core, so this single run belongs to the lookup with an
  // empty cache.
  EXPECT_EQ(core.invocations(testing::FakeCoreCommand::version).size(), 1u);

  // A Core that prints no version: the Core update status's, then the reviewed bundled one.
  core.reply(testing::FakeCoreCommand::version, testing::FakeCoreReply::text("").exit_code(1));
  CoreUpdateStatus status = make_default_core_update_status();
  status.current_version = "3.0.120";
  tray.core_updates->set_status(status);
  // The cache is asked first, so getting 3.0.120 also shows that the 3.0.150 found before was not
  // stored there by the lookup.
  EXPECT_EQ(resolve_displayed_core_version(tray.app), "3.0.120");
}

}  // namespace
}  // namespace tavren
