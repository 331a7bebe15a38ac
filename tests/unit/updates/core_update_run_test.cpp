/*
 * Runs a Core update against a fake Core and a fake application with the clock fixed, and compares
 * what it returns, what the controller holds and what reaches the state file. The controller
 * starts with versions and dates that differ from the fake Core's, so a carried-over value can be
 * told from a fresh one. The tests vary which Core is in use, the age of the last check, the
 * coordinator's claims and the update lock. The fake Core's invocation list shows whether a run
 * got as far as the Core. The scheduler is driven through injected sleep and stop callbacks, so no
 * test waits for real hours.
 */
#include "updates/core_update/core_update_run.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core_update_test_support.h"
#include "support/scoped_environment.h"
#include "update_test_files.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/coordinator.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoreCommand;

// The trailing space matters: the outcome test appends the stored error directly to this text and
// expects the exact status message.
constexpr std::string_view not_applied = "Core update was not applied. The existing runtime remains active. ";
constexpr std::string_view serialize = "Desktop could not serialize Core updates with an in-flight managed repair or update.";
constexpr std::string_view installing = "A Desktop app update is installing, so the Core update cannot start yet.";

// Noon UTC on 2025-06-01, which appears in statuses as "2025-06-01T12:00:00+00:00". The check
// times in the hourly tests are chosen around it, so moving it changes which background runs are
// due.
std::chrono::system_clock::time_point fixed_now() { return std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 12h; }

class CoreUpdateRunTest : public ::testing::Test {
 protected:
  CoreUpdateRunTest() : fake(app.app_data_dir().parent_path() / "fake") {
    settings.now = fixed_now;
    fake.core_version("3.0.190");
    // The fifth value is the last check and the sixth the last update. The versions 3.0.1 and
    // 3.0.300 differ from the fake Core's 3.0.190, so a status that shows them was carried over
    // and not read from the Core.
    controller.set_status({"idle", "waiting", "3.0.1", "3.0.300", "2025-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00"});
  }
  std::filesystem::path state_file() const { return core_update_paths_in(app.app_data_dir()).state; }
  // Stores a state whose last version matches the fake Core's, leaving the check time as the only
  // thing a test varies. A failed ASSERT leaves only this helper, and the calling test goes on.
  void write_state(std::string last_checked_at) {
    PersistentUpdateState state;
    state.schema = "orvel-tavren-core-update-state.v1";
    state.last_checked_at = std::move(last_checked_at);
    state.last_updated_at = "2024-05-05T00:00:00+00:00";
    state.last_version = "3.0.190";
    ASSERT_TRUE(write_core_update_state(state_file(), state));
  }
  CoreUpdateStatus run(bool explicit_run, const CoreUpdateProgress& progress = {}) {
    return run_core_update(app, controller, explicit_run, progress, std::nullopt, settings);
  }

  // Must stay declared before the fake Core: members are initialised in declaration order, and the
  // fake's folder is derived from the application's data directory.
  testing::FakeApplication app;
  testing::FakeCore fake;
  CoreUpdateController controller;
  CoreUpdateRunSettings settings;
};

TEST_F(CoreUpdateRunTest, TheOutcomeFollowsTheCoreInUse) {
  struct Case {
    const char* label;
    bool override_core;
    bool managed_core;
    std::string status;
    std::string message_head;
    std::optional<std::string> current;
    std::optional<std::string> latest;
  };
  // With a Core in use, the status shows its 3.0.190 and drops the latest version. With none there
  // is nothing to ask, so the seeded 3.0.1 and 3.0.300 stay.
  const Case cases[] = {
      {"the override Core", true, false, "managed_externally",
       "This window is using a version chosen by your own setup, so this app leaves updates to it.", "3.0.190",
       std::nullopt},
      {"a managed Core", false, true, "packaged",
       "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.", "3.0.190",
       std::nullopt},
      {"no Core at all", false, false, "failed", std::string(not_applied), "3.0.1", "3.0.300"},
  };
  for (const auto& test : cases) {
    testing::FakeApplication case_app;
    // Each case has its own application and controller, seeded from the fixture, so neither the
    // state file nor the pending rebind of one case reaches the next.
    CoreUpdateController case_controller(controller.read_status());
    std::optional<testing::ScopedFakeCoreEnvironment> environment;
    if (test.override_core || test.managed_core) environment.emplace(fake, test.override_core);
    std::optional<testing::ScopedVariable> no_override;
    // Keeps an override set in the surrounding environment from choosing the Core in the cases
    // that are meant to run without one.
    if (!test.override_core) no_override.emplace(std::string(core_override_variable), std::nullopt);
    std::optional<testing::ManagedFakeCore> managed;
    // The managed path slot outlives a single application. Leaving the iteration destroys this
    // object, which clears the slot, and so the following case really finds no Core.
    if (test.managed_core) managed.emplace(case_app, "3.0.190");

    const auto status = run_core_update(case_app, case_controller, true, {}, std::nullopt, settings);
    EXPECT_EQ(status.status, test.status) << test.label;
    EXPECT_TRUE(status.message.starts_with(test.message_head)) << test.label << ": " << status.message;
    EXPECT_EQ(status.current_version, test.current) << test.label;
    EXPECT_EQ(status.latest_version, test.latest) << test.label;
    EXPECT_EQ(status.last_checked_at, "2025-06-01T12:00:00+00:00") << test.label;
    EXPECT_EQ(case_controller.read_status(), status) << test.label;
    const auto state = read_core_update_state(core_update_paths_in(case_app.app_data_dir()).state);
    ASSERT_TRUE(state) << test.label;
    EXPECT_EQ(state->last_checked_at, "2025-06-01T12:00:00+00:00") << test.label;
    if (test.status == "failed") {
      // The check for a stored error comes first because the right-hand side dereferences it. The
      // file holds the bare error, while the status shows it behind the fixed introduction.
      EXPECT_TRUE(state->last_error && status.message == std::string(not_applied) + *state->last_error) << test.label;
      EXPECT_FALSE(case_controller.take_rebind_pending()) << test.label;
    } else {
      EXPECT_EQ(state->last_error, std::nullopt) << test.label;
      EXPECT_EQ(state->last_version, "3.0.190") << test.label;
      // A version the state file did not know yet: the hooks are reinstalled.
      EXPECT_TRUE(case_controller.take_rebind_pending()) << test.label;
    }
  }
}

TEST_F(CoreUpdateRunTest, ABackgroundRunWithinTheHourIsSkippedAndAnExplicitOneRuns) {
  const testing::ScopedFakeCoreEnvironment environment(fake);
  // Thirty minutes before the fixed noon, so inside the hour that holds a background run back.
  write_state("2025-06-01T11:30:00+00:00");
  const auto stored = controller.read_status();
  EXPECT_EQ(run(false), stored);
  EXPECT_TRUE(fake.invocations().empty());
  EXPECT_EQ(run(true).status, "managed_externally");
  // One version query in total: the explicit run made it, and the skipped background run added
  // none.
  EXPECT_EQ(fake.invocations(FakeCoreCommand::version).size(), 1u);

  // A check "in the future" and one older than the hour do not hold a background run back.
  for (const std::string checked : {"2025-06-01T12:30:00+00:00", "2025-06-01T10:59:59+00:00"}) {
    // The previous run replaced the status and recorded noon as its check time. Both are put back,
    // or the next background run would see a check of age zero and be skipped. 10:59:59 is one
    // hour and one second old, just past the limit.
    controller.set_status(stored);
    write_state(checked);
    EXPECT_EQ(run(false).status, "managed_externally") << checked;
  }
}

TEST_F(CoreUpdateRunTest, TheCoordinatorGatesRuns) {
  const testing::ScopedFakeCoreEnvironment environment(fake);
  auto coordinator = std::make_shared<UpdateCoordinator>();
  // The run receives only the application, so the coordinator has to be registered there to have
  // an effect.
  app.controllers().manage(coordinator);
  const auto stored = controller.read_status();

  // No state file exists, so by its age the run would be due. Only the ready flag holds it back
  // here.
  coordinator->set_desktop_update_ready(true);
  EXPECT_EQ(run(false), stored);
  coordinator->set_desktop_update_ready(false);
  ASSERT_TRUE(coordinator->try_claim_desktop_install());
  EXPECT_EQ(run(false), stored);
  // A background run is skipped silently, but an explicit one was asked for and gets an answer. It
  // keeps the versions and update date from the controller and moves only the check time.
  const auto refused = run(true);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.message, installing);
  EXPECT_EQ(refused.current_version, "3.0.1");
  EXPECT_EQ(refused.latest_version, "3.0.300");
  EXPECT_EQ(refused.last_updated_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(refused.last_checked_at, "2025-06-01T12:00:00+00:00");
  EXPECT_TRUE(fake.invocations().empty());
  // The refusal is reported but not stored, so it does not count as a check for later background
  // runs.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  coordinator->release_desktop_install();

  // While a run is in flight the install cannot claim; afterwards the count is back to 0.
  std::optional<bool> claimed_during;
  // The progress callback is called in the middle of the run, which makes it the place to try a
  // competing claim. The optional stays empty if the callback is never reached, and the comparison
  // with false then fails too.
  const auto status = run(true, [&](std::uint8_t percent, std::string title, std::string) {
    EXPECT_EQ(percent, 28);
    EXPECT_EQ(title, "Checking for the latest version");
    claimed_during = coordinator->try_claim_desktop_install();
  });
  EXPECT_EQ(status.status, "managed_externally");
  EXPECT_EQ(claimed_during, false);
  EXPECT_EQ(coordinator->core_updates_in_flight(), 0u);
}

TEST_F(CoreUpdateRunTest, AHeldLockFailsBothAnExplicitAndABackgroundRun) {
  const testing::ScopedFakeCoreEnvironment environment(fake);
  CoreUpdateStatus stored = controller.read_status();
  stored.current_version = "3.0.190";
  stored.latest_version = "3.0.191";
  stored.last_updated_at = "2025-01-01T00:00:00+00:00";
  controller.set_status(stored);
  std::promise<void> locked;
  std::promise<void> release;
  // The lock is held by a second thread, as a thread must not try a mutex it already owns. The
  // first promise tells the test that the lock is taken, the second keeps it taken until both runs
  // are over.
  std::thread repair([&] {
    std::scoped_lock lock(controller.update_lock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // The second run starts from the failed status that the first one left, so this also shows that
  // repeated failures do not wear away the versions and dates.
  for (const bool explicit_run : {false, true}) {
    const auto status = run(explicit_run);
    EXPECT_EQ(status.status, "failed") << explicit_run;
    EXPECT_EQ(status.message, serialize) << explicit_run;
    EXPECT_EQ(status.current_version, stored.current_version) << explicit_run;
    EXPECT_EQ(status.latest_version, stored.latest_version) << explicit_run;
    EXPECT_EQ(status.last_updated_at, stored.last_updated_at) << explicit_run;
    EXPECT_EQ(controller.read_status(), status) << explicit_run;
  }
  // Has to come before the join, which would otherwise wait forever. The checks above are all
  // EXPECT, because an early return would destroy a thread that is still joinable and end the
  // whole test program.
  release.set_value();
  repair.join();
  EXPECT_TRUE(fake.invocations().empty());
}

TEST_F(CoreUpdateRunTest, TheSchedulerRunsAfterTwoSecondsThenEverySixHours) {
  const testing::ScopedFakeCoreEnvironment environment(fake);
  std::vector<std::chrono::milliseconds> sleeps;
  int runs_seen = 0;
  CoreUpdateSchedulerSettings scheduler;
  scheduler.run = settings;
  // Stands in for the pause and counts the runs finished so far: 0 at the first pause, 1 at the
  // second, 2 at the third. As the clock never moves, the check just recorded would have age zero,
  // hence the removal of the state file.
  scheduler.sleep_for = [&](std::chrono::milliseconds pause) {
    sleeps.push_back(pause);
    runs_seen = static_cast<int>(fake.invocations(FakeCoreCommand::version).size());
    std::filesystem::remove(state_file());  // so that each background run is due
  };
  // Ends the loop after the third pause. A run made after that pause would not show in the count,
  // which is taken inside the sleep callback.
  scheduler.stop = [&] { return sleeps.size() >= 3; };
  run_core_update_scheduler(app, controller, scheduler);
  // 21600 seconds are 6 times 3600, the six hours between runs. The first pause is the short one
  // after the start.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2s, 21600s, 21600s}));
  EXPECT_EQ(runs_seen, 2);
}

TEST(CoreUpdateFailureTest, DescribesAFailureForTheUser) {
  struct Case {
    CoreUpdateError error;
    std::string expected;
  };
  // Line breaks and runs of spaces in a detail fold to single spaces, and a blank detail adds
  // nothing, not even a trailing space. For a rollback, details that mention a path, a state file
  // or daemon-state are dropped whole, while plain sentences are kept. A staging failure does not
  // show its detail.
  const Case cases[] = {
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::preflight_failed, "The Core\n  is missing."),
       "The new Core did not pass Desktop's local checks. The Core is missing."},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::preflight_failed, " \n"),
       "The new Core did not pass Desktop's local checks."},
      {CoreUpdateError::for_harness(CoreUpdateErrorKind::approval_required, "cursor", "Confirm first."),
       "Reconnecting a protected app needed a fresh approval. Confirm first."},
      {CoreUpdateError::for_harness(CoreUpdateErrorKind::rebind_failed, "omp", "no hooks"),
       "A protected app could not be reconnected after the update. no hooks"},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::rolled_back, "the daemon did not answer"),
       "The new Tavren CLI did not come online, so the previous version was restored. the daemon did not answer"},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::rolled_back, "Expected state file missing"),
       "The new Tavren CLI did not come online, so the previous version was restored."},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::rolled_back, "see /home/me/x"),
       "The new Tavren CLI did not come online, so the previous version was restored."},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::rolled_back, "C:\\Users"),
       "The new Tavren CLI did not come online, so the previous version was restored."},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::rolled_back, "bad daemon-state"),
       "The new Tavren CLI did not come online, so the previous version was restored."},
      {CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, "disk full"),
       "The Core update could not be staged locally."},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(describe_core_update_failure(test.error), test.expected) << test.error.detail;
  }
}

}  // namespace
}  // namespace tavren
