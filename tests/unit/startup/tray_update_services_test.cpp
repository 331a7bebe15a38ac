#include <gtest/gtest.h>

#include "app/tray_status.h"
#include "core/core_executable.h"
#include "startup/startup_services.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/app/tray_test_support.h"

namespace tavren {
namespace {

using testing::FakeCoreCommand;
using testing::FakeCoreReply;

// The running desktop's tray update, with only the session run and the notifications scripted:
// when the Core update ends, the tray reads the Core's live status at once instead of waiting for
// the next pass of the refresh loop.
TEST(TrayUpdateServicesTest, TheTraysCoreUpdateEndsWithAStatusPassOfTheTray) {
  testing::TempDir directory;
  testing::FakeCore core(directory.path());
  testing::ScopedFakeCoreEnvironment environment(core);
  const testing::ScopedVariable no_tray_hook("ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE", std::nullopt);
  set_cached_managed_core_path(std::nullopt);
  core.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"message", "Live status."}}));
  testing::TrayFixture tray;
  CoreBootstrap ready;
  ready.schema = std::string(core_bootstrap_schema);
  ready.core_version = "3.0.193";
  ready.status = RuntimeStatus::ready;
  ready.status_read_supported = true;
  tray.warmup->publish_warmup_ready(ready, CoreRuntimeSource::override, 5);

  TrayUpdateServices services = make_tray_update_services();
  int session_runs = 0;
  services.run_core_update_session = [&](ApplicationHandle&) { ++session_runs; };
  services.start_desktop_install = [](ApplicationHandle&, TrayUpdateClaim*) { return false; };
  services.notify = [](ApplicationHandle&, NotificationRequest) {};
  ASSERT_TRUE(tray.tray->claim_tray_update());
  run_tray_core_update(tray.app, TrayUpdateClaim(tray.app, tray.tray), with_tray_update_defaults(services));
  tray.settle();

  EXPECT_EQ(session_runs, 1);
  EXPECT_EQ(core.invocations(FakeCoreCommand::status).size(), 1u);
  EXPECT_NE(tray.status->text(), "Starting local protection") << "the pass showed the Core's state";
  EXPECT_FALSE(tray.tray->is_tray_update_running());
}

}  // namespace
}  // namespace tavren
