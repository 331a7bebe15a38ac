/*
 * Drives retire_stale_daemon and rebind_protected_apps against a fake Core, and checks what
 * parse_core_json_error makes of a failed install reply. The first two are judged by the commands
 * the fake recorded and the events the application logged, not by return values alone. Both
 * records accumulate, so each table case that starts a Core builds its own application, fake and
 * environment before acting. Rebinding also needs a pending mark on a CoreUpdateController, which
 * the call uses up.
 */
#include "updates/core_update/post_switch.h"

#include <gtest/gtest.h>

#include <thread>

#include "core_update_test_support.h"
#include "support/scoped_environment.h"
#include "update_test_files.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using testing::FakeCoreCommand;
using testing::FakeCoreReply;

class PostSwitchTest : public ::testing::Test {
 protected:
  PostSwitchTest() : fake(app.app_data_dir().parent_path() / "fake") {}
  std::filesystem::path daemon_state() const { return core_home_dir() / std::string(daemon_state_file_name); }

  // Must stay declared before fake: members are built in declaration order, and the constructor
  // derives fake's folder from app.
  testing::FakeApplication app;
  testing::FakeCore fake;
};

// A daemon is left running only when its state file reads as the selected version, 3.0.193. A
// missing, oversized or unreadable file leads to a stop as well. Whether the daemon then counts as
// retired depends on the exit code of the stop command, whatever its reply says.
TEST_F(PostSwitchTest, RetiresADaemonOfAnotherVersionWhenItsStopExitsWithZero) {
  struct Case {
    const char* label;
    std::optional<std::string> state;  // none: no state file
    const char* stop_reply;            // a reply document, or null for the default
    const char* stop_output;           // exactly this standard output instead, or null
    int stop_exit;
    // Kept apart from retired because a stop can be tried and fail: the last case expects one stop
    // command and no retirement.
    bool stop_expected;
    bool retired;
  };
  // The padding alone is one byte over the limit. The JSON in front of it names the current
  // version, so that case can be stale only because of its size.
  const std::string big(daemon_state_byte_limit + 1, ' ');
  const Case cases[] = {
      {"same version: left running", R"({"package_version":"3.0.193"})", nullptr, nullptr, 0, false, false},
      {"another version: stopped", R"({"package_version":"3.0.190"})", nullptr, nullptr, 0, true, true},
      {"another version, a reply without a stopped member", R"({"package_version":"3.0.190"})", nullptr, "{}", 0,
       true, true},
      {"another version, the reply says nothing stopped: exit code 0 still counts",
       R"({"package_version":"3.0.190"})", "daemon-stop-not-running.json", nullptr, 0,
       true, true},
      {"a null version counts as stale", R"({"package_version":null})", nullptr, nullptr, 0, true, true},
      {"an oversized state file counts as stale", "{\"package_version\":\"3.0.193\"}" + big, nullptr, nullptr, 0, true, true},
      {"not JSON counts as stale", "{", nullptr, nullptr, 0, true, true},
      {"no state file, a daemon stopped", std::nullopt, nullptr, nullptr, 0, true, true},
      {"no state file, a reply that is not JSON", std::nullopt, nullptr, "not json", 0, true, true},
      {"a failed stop retires nothing", R"({"package_version":"3.0.190"})", nullptr, nullptr, 1, true, false},
  };
  for (const auto& test : cases) {
    testing::FakeApplication case_app;
    testing::FakeCore case_fake(case_app.app_data_dir().parent_path() / "fake");
    // A named document wins over literal output; with both null the fake gives its default reply.
    // The exit code is set on top of whichever was picked.
    FakeCoreReply reply = test.stop_reply    ? FakeCoreReply::document(test.stop_reply)
                          : test.stop_output ? FakeCoreReply::text(test.stop_output)
                                             : FakeCoreReply();
    case_fake.reply(FakeCoreCommand::daemon_stop, reply.exit_code(test.stop_exit));
    const testing::ScopedFakeCoreEnvironment environment(case_fake, false);
    // An override inherited from the shell that runs the tests would make this Core an override
    // instead of a managed one, and its daemon would then be left alone.
    const testing::ScopedVariable no_override(std::string(core_override_variable), std::nullopt);
    const testing::ManagedFakeCore managed(case_app, "3.0.193");
    // Written only once the scoped environment is in place, since core_home_dir takes no argument
    // that would tie it to case_app.
    if (test.state) testing::write_file(core_home_dir() / std::string(daemon_state_file_name), *test.state);

    EXPECT_EQ(retire_stale_daemon(case_app), test.retired) << test.label;
    EXPECT_EQ(case_fake.invocations(FakeCoreCommand::daemon_stop).size(), test.stop_expected ? 1u : 0u) << test.label;
    const auto events = testing::logged_events(case_app, "launch_update");
    // An assertion, because events[0] is read below; it ends the whole test, so later cases do not
    // run after a mismatch.
    ASSERT_EQ(events.size(), test.retired ? 1u : 0u) << test.label;
    if (test.retired) {
      EXPECT_EQ(events[0]["outcome"], "completed");
      EXPECT_EQ(events[0]["code"], "stale_daemon_retired");
      // The event carries the selected version, not the 3.0.190 of the daemon that was stopped.
      EXPECT_EQ(events[0]["coreVersion"], "3.0.193");
      EXPECT_EQ(events[0]["detail"],
                "A background Orvel Tavren running a different version was stopped so the selected version can start.");
    }
  }
}

TEST_F(PostSwitchTest, OnlyAManagedCoreHasItsDaemonRetired) {
  const testing::ScopedFakeCoreEnvironment environment(fake, true);
  EXPECT_FALSE(retire_stale_daemon(app));
  // Checks every command, not just the stop: an override Core is not even asked a question.
  EXPECT_TRUE(fake.invocations().empty());
}

// From 3.0.101 on, one install command names all harnesses; below that, or with no known version,
// each harness gets its own command and the first failure ends the series. A failure is logged as
// one event whose detail names the harness concerned.
TEST_F(PostSwitchTest, RebindsTheHooksInOneCallFromCore3_0_101AndOneByOneBefore) {
  struct Case {
    const char* label;
    std::optional<std::string> version;
    // Given out in order, one for each install call; when empty, the fake's default reply applies.
    std::vector<FakeCoreReply> replies;
    std::vector<std::vector<std::string>> commands;
    std::optional<std::string> failure;  // the hook_rebind event's detail
  };
  const Case cases[] = {
      {"3.0.101: one call", "3.0.101", {}, {{"install", "cursor", "omp", "--json"}}, std::nullopt},
      {"a post release counts too", "3.0.101.post1", {}, {{"install", "cursor", "omp", "--json"}}, std::nullopt},
      {"3.0.100: one harness at a time", "3.0.100", {},
       {{"install", "cursor", "--json"}, {"install", "omp", "--json"}}, std::nullopt},
      {"no version: one at a time", std::nullopt, {}, {{"install", "cursor", "--json"}, {"install", "omp", "--json"}},
       std::nullopt},
      {"the first failure stops the rest", "3.0.100", {FakeCoreReply::document("install-failed.json").exit_code(1)},
       {{"install", "cursor", "--json"}},
       "Protected app cursor could not be reconnected: The hooks for cursor could not be written."},
      {"an approval gate reply needs a fresh approval", "3.0.150",
       {FakeCoreReply::document("install-approval-required.json").exit_code(1)}, {{"install", "cursor", "omp", "--json"}},
       "Protected app cursor needs a fresh approval before it can be reconnected: Changing hooks needs your approval. "
       "Confirm the change in Orvel Tavren and try again."},
      {"a reply without JSON: the error output on one line", "3.0.150",
       {FakeCoreReply::text("oops").error_text("hook\n  writer   crashed\n").exit_code(3)},
       {{"install", "cursor", "omp", "--json"}}, "Protected app cursor could not be reconnected: hook writer crashed"},
  };
  for (const auto& test : cases) {
    testing::FakeApplication case_app;
    testing::FakeCore case_fake(case_app.app_data_dir().parent_path() / "fake");
    if (!test.replies.empty()) case_fake.sequence(FakeCoreCommand::install, test.replies);
    const testing::ScopedFakeCoreEnvironment environment(case_fake, false);
    const testing::ScopedVariable no_override(std::string(core_override_variable), std::nullopt);
    const testing::ManagedFakeCore managed(case_app, "3.0.193");
    // The version that selects one call or several is the one handed to the controller here. The
    // managed Core stays at 3.0.193 in each case, so 3.0.100 still gives two calls.
    CoreUpdateController controller({"packaged", "m", test.version, std::nullopt, std::nullopt, std::nullopt});

    rebind_protected_apps(case_app, controller);  // nothing pending
    EXPECT_TRUE(case_fake.invocations().empty()) << test.label;
    controller.mark_rebind_pending();
    rebind_protected_apps(case_app, controller);
    // Comparing whole argument lists also fixes the order, cursor before omp.
    std::vector<std::vector<std::string>> commands;
    for (const auto& call : case_fake.invocations(FakeCoreCommand::install)) commands.push_back(call.argv);
    EXPECT_EQ(commands, test.commands) << test.label;
    // The mark is used up even when the install failed, so a further call would not retry by
    // itself.
    EXPECT_FALSE(controller.take_rebind_pending()) << test.label;
    const auto events = testing::logged_events(case_app, "hook_rebind");
    // A successful rebind logs nothing.
    ASSERT_EQ(events.size(), test.failure ? 1u : 0u) << test.label;
    if (test.failure) {
      EXPECT_EQ(events[0]["outcome"], "failed") << test.label;
      EXPECT_EQ(events[0]["code"], "bundled_fallback_rebind_failed") << test.label;
      EXPECT_EQ(events[0]["detail"], *test.failure) << test.label;
    }
  }
}

TEST_F(PostSwitchTest, TwoCallersReinstallTheHooksOnceAndAnOverrideCoreNever) {
  const testing::ScopedFakeCoreEnvironment environment(fake, false);
  const testing::ScopedVariable no_override(std::string(core_override_variable), std::nullopt);
  {
    const testing::ManagedFakeCore managed(app, "3.0.193");
    CoreUpdateController controller({"packaged", "m", "3.0.193", std::nullopt, std::nullopt, std::nullopt});
    controller.mark_rebind_pending();
    // Both threads compete for the single pending mark; whichever takes it installs, and the other
    // must find nothing to do.
    std::thread first([&] { rebind_protected_apps(app, controller); });
    std::thread second([&] { rebind_protected_apps(app, controller); });
    first.join();
    second.join();
    EXPECT_EQ(fake.invocations(FakeCoreCommand::install).size(), 1u);
  }
  // Comes after no_override, so it has the last word on the environment, and is undone first when
  // the test ends.
  const testing::ScopedFakeCoreEnvironment as_override(fake, true);
  CoreUpdateController controller;
  controller.mark_rebind_pending();
  rebind_protected_apps(app, controller);
  // The fake is shared with the block above, so a total that is still 1 means the override Core
  // added no install.
  EXPECT_EQ(fake.invocations(FakeCoreCommand::install).size(), 1u);
  // The mark is cleared although nothing was installed.
  EXPECT_FALSE(controller.take_rebind_pending());
}

// An error name starting with approval_gate_ gives approval_required, others give rebind_failed.
// The detail is the message exactly as sent, unless it is missing or blank; then the error output
// is used, and after that the standard output, both squeezed onto one line. So a blank message
// with "err  text" gives "err text".
TEST(CoreJsonErrorTest, ReadsAFailedInstallReply) {
  struct Case {
    std::string output;
    std::string error;
    CoreUpdateErrorKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"error":"approval_gate_totp","message":"Give the code."})", "", CoreUpdateErrorKind::approval_required,
       "Give the code."},
      {R"({"error":"approval_gate_x","message":"   "})", "err  text", CoreUpdateErrorKind::approval_required,
       "err text"},
      {R"({"error":"other","message":"  kept as is "})", "", CoreUpdateErrorKind::rebind_failed, "  kept as is "},
      {R"({"error":5})", "", CoreUpdateErrorKind::rebind_failed, "{\"error\":5}"},
      {"not json\nat all", "", CoreUpdateErrorKind::rebind_failed, "not json at all"},
  };
  for (const auto& test : cases) {
    const auto error = parse_core_json_error("omp", test.output, test.error);
    EXPECT_EQ(error, CoreUpdateError::for_harness(test.kind, "omp", test.detail)) << test.output;
  }
}

}  // namespace
}  // namespace tavren
