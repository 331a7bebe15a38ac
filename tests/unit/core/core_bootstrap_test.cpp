/*
 * Runs the Core's bootstrap command against a fake Core and checks how its output, exit status and
 * timing become a bootstrap, an error or a snapshot. An answer that shows the desktop command is
 * missing leads to a second run that asks for the version, within the same deadline. The later
 * tests go up a level: resolving the Core before running it, the short probe, and the snapshot
 * load, which turns failures into displayable states. The fake is selected through the environment
 * and records its invocations, so tests can also check what was run and what was not.
 */
#include "core/core_bootstrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/core_executable.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/platform/process_test_support.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ScopedFakeCoreEnvironment;
using testing::ScopedVariable;
using testing::TempDir;
using Json = nlohmann::ordered_json;

// The form of filled-in times: UTC with a "Z" and no fraction of a second.
const std::regex whole_second_utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// Gives assertion messages a readable text for either outcome; reading the error of a successful
// result would not be valid.
std::string outcome_name(const CoreResult<CoreBootstrap>& result) {
  return result ? "success" : core_error_message(result.error());
}

// A fake Core in a folder of its own, set as the override Core of this process.
class CoreBootstrapTest : public ::testing::Test {
 protected:
  // The cached path is shared by the whole process, so it is cleared before each test to keep an
  // earlier one from deciding which Core is found.
  CoreBootstrapTest() { set_cached_managed_core_path(std::nullopt); }

  // The order of these members matters: the fake lives in the folder and the environment refers to
  // the fake. They are destroyed in reverse, so the environment goes first.
  TempDir temp_;
  FakeCore fake_{temp_.path()};
  ScopedFakeCoreEnvironment environment_{fake_};
  std::filesystem::path core_ = testing::fake_core_executable();
};

TEST_F(CoreBootstrapTest, JudgesTheAnswerOfTheBootstrapCommand) {
  const std::string usage = "usage: orvel-tavren [-h] {daemon,install} ...\n";
  struct Case {
    const char* name;
    std::function<void(FakeCore&)> arrange;
    std::optional<CoreError> error;  // none: a bootstrap of a ready Core
    // Expected runs of the version command. It is 1 just for the rows whose usage error names the
    // desktop command; other failures must not cost a second process.
    std::size_t version_runs;
  };
  // A version from the probe is kept as printed ("v2.4.1rc2"), while one from the bootstrap
  // document is reported without its suffix ("4.0.0b1" as "4.0.0") or as "unknown" when it cannot
  // be read. A pre-release of major version 3 is accepted.
  const std::vector<Case> cases = {
      {"a ready Core", [](FakeCore&) {}, std::nullopt, 0},
      {"a Core without the desktop command tells its version",
       [](FakeCore& fake) { fake.legacy_core("2.4.1"); }, CoreError::unsupported_version("2.4.1"), 1},
      {"the version word is kept as printed",
       [](FakeCore& fake) { fake.legacy_core("v2.4.1rc2"); }, CoreError::unsupported_version("v2.4.1rc2"), 1},
      {"a Core without the desktop command whose version fails",
       [](FakeCore& fake) { fake.legacy_core("2.4.1").reply(FakeCoreCommand::version, FakeCoreReply().exit_code(1)); },
       CoreError::unsupported_contract(), 1},
      {"a Core without the desktop command whose version output ends in no version",
       [](FakeCore& fake) {
         // The version is expected as the last word. Here that is "(old)", so the run succeeds but
         // tells nothing, and the error falls back to the unsupported contract.
         fake.legacy_core("2.4.1").reply(FakeCoreCommand::version, FakeCoreReply::text("orvel-tavren 2.4.1 (old)\n"));
       },
       CoreError::unsupported_contract(), 1},
      {"the usage error's words in any case",
       [&](FakeCore& fake) {
         // Old Cores are recognised by the wording of the usage error, compared without regard to
         // case.
         fake.core_version("2.4.1").reply(
             FakeCoreCommand::bootstrap,
             FakeCoreReply::text("").error_text(usage + "Error: argument command: Invalid Choice: 'DESKTOP'\n").exit_code(2));
       },
       CoreError::unsupported_version("2.4.1"), 1},
      {"an unknown command that is not the desktop command",
       [](FakeCore& fake) {
         // This message does not name the desktop command, so it is an ordinary failure and no
         // version is asked for, although the fake has an old one to give.
         fake.core_version("2.4.1").reply(FakeCoreCommand::bootstrap,
                                          FakeCoreReply::text("").error_text("unknown command: bootstrap\n").exit_code(1));
       },
       CoreError::command_failed(core_command_failed_detail()), 0},
      {"a failure that names no reason",
       [](FakeCore& fake) {
         // The Core's own error text does not reach the result; the detail is a fixed sentence.
         fake.reply(FakeCoreCommand::bootstrap,
                    FakeCoreReply::text("").error_text("Traceback: desktop state locked\n").exit_code(1));
       },
       CoreError::command_failed(core_command_failed_detail()), 0},
      {"a failure with the contract on standard output",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().exit_code(3)); },
       CoreError::command_failed(core_command_failed_detail()), 0},
      {"exit 0 with no output",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply::text("")); },
       CoreError::invalid_json("The response did not match the Desktop contract."), 0},
      {"exit 0 with broken JSON",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply::text("{\"schema\": ")); },
       CoreError::invalid_json("The response did not match the Desktop contract."), 0},
      {"a document without a required field",
       [](FakeCore& fake) {
         fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"coreVersion", nullptr}}));
       },
       CoreError::invalid_json("The response did not match the Desktop contract."), 0},
      {"another contract",
       [](FakeCore& fake) {
         // The JSON is well formed and just its contract tag differs, which is told apart from
         // invalid JSON.
         fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"schema", "tavren-desktop-snapshot.v1"}}));
       },
       CoreError::unsupported_contract(), 0},
      {"the contract tag in another case",
       [](FakeCore& fake) {
         // Unlike the usage error's words, the tag has to match in case as well.
         fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"schema", "Tavren-Desktop-Bootstrap.v1"}}));
       },
       CoreError::unsupported_contract(), 0},
      {"a Core of major version 4",
       [](FakeCore& fake) { fake.core_version("4.0.0b1"); }, CoreError::unsupported_version("4.0.0"), 0},
      {"a version that is no version",
       [](FakeCore& fake) { fake.core_version("latest"); }, CoreError::unsupported_version("unknown"), 0},
      {"a Core of major version 3 in a pre-release",
       [](FakeCore& fake) { fake.core_version("3.1.0a2"); }, std::nullopt, 0},
      {"the whole output budget of opening brackets",
       [](FakeCore& fake) {
         // Fills the budget exactly, so the size check lets it through to the parser. Nesting this
         // deep must end as a parse error and not exhaust the stack.
         fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply::text(std::string(core_output_budget_bytes, '[')));
       },
       CoreError::invalid_json("The response did not match the Desktop contract."), 0},
      {"output past the budget",
       [](FakeCore& fake) {
         // The counterpart of the row above: once the budget is exceeded, the size is reported and
         // the content no longer matters.
         fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().stdout_flood(core_output_budget_bytes));
       },
       CoreError::output_too_large(), 0},
  };
  for (const Case& test : cases) {
    // A fresh fake for each case keeps its replies and recorded invocations apart, so the count of
    // version runs starts at zero. The executable stays the same; the environment decides which
    // fake answers.
    TempDir dir;
    FakeCore fake(dir.path());
    ScopedFakeCoreEnvironment environment(fake);
    test.arrange(fake);
    auto result = run_core_bootstrap(core_, 20s);
    if (test.error) {
      ASSERT_FALSE(result) << test.name;
      // Compares the whole error, so the version or detail text it carries has to match as well as
      // its kind.
      EXPECT_EQ(result.error(), *test.error) << test.name << ": " << core_error_message(result.error());
    } else {
      ASSERT_TRUE(result) << test.name << ": " << outcome_name(result);
      EXPECT_EQ(result->schema, core_bootstrap_schema) << test.name;
      EXPECT_EQ(result->status, RuntimeStatus::ready) << test.name;
    }
    EXPECT_EQ(fake.invocations(FakeCoreCommand::version).size(), test.version_runs) << test.name;
  }
}

TEST_F(CoreBootstrapTest, AnOldCoreIsNamedByItsVersionInTheUserSentence) {
  fake_.legacy_core("2.4.1");
  auto result = run_core_bootstrap(core_, 20s);
  ASSERT_FALSE(result);
  EXPECT_EQ(core_error_message(result.error()),
            "Orvel Tavren Core 2.4.1 is outside the supported Desktop range Core 3.x, including alpha, beta, rc, dev, "
            "and post releases");
  // The recorded order shows that the bootstrap is tried first and the version asked for
  // afterwards, with no third run.
  const auto calls = fake_.invocations();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"desktop", "bootstrap", "--json"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"--version"}));
}

TEST_F(CoreBootstrapTest, FillsAMissingObservationTimeAndKeepsAGivenOne) {
  // Makes the document carry its own fixed time, which has to come through unchanged.
  fake_.observed_at("document");
  auto given = run_core_bootstrap(core_, 20s);
  ASSERT_TRUE(given) << outcome_name(given);
  EXPECT_EQ(given->observed_at, std::optional<std::string>("2025-03-14T09:26:53Z"));

  // Now the document lacks the time, and the reader has to supply the current one.
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"observedAt", nullptr}}));
  const auto before = std::chrono::system_clock::now();
  auto filled = run_core_bootstrap(core_, 20s);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(filled) << outcome_name(filled);
  ASSERT_TRUE(filled->observed_at);
  EXPECT_TRUE(std::regex_match(*filled->observed_at, whole_second_utc)) << *filled->observed_at;
  const auto observed = parse_rfc3339(*filled->observed_at);
  ASSERT_TRUE(observed);
  // The filled time has whole seconds, so the lower bound is rounded down too. A run begun at
  // 12:00:00.7 may be stamped 12:00:00, which is earlier than the unrounded start.
  EXPECT_GE(*observed, utc_time(std::chrono::floor<std::chrono::seconds>(before)));
  EXPECT_LE(*observed, utc_time(after));

  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"observedAt", ""}}));
  auto empty = run_core_bootstrap(core_, 20s);
  ASSERT_TRUE(empty) << outcome_name(empty);
  EXPECT_EQ(empty->observed_at, std::optional<std::string>("")) << "a present text is the Core's, even when empty";
}

// Everything a bootstrap does, the version probe of an old Core included, fits in its deadline.
// The probe that comes late still has seconds to start in, and a probe given more than the time
// left (the whole deadline again, or its own 90 s) would end past the bound.
TEST_F(CoreBootstrapTest, TheVersionProbeOfAnOldCoreRunsWithinTheCallersDeadline) {
  struct Case {
    const char* name;
    FakeCoreReply usage_error;  // the old Core's answer to the bootstrap command
    std::chrono::nanoseconds deadline;
  };
  // In the second row the usage error uses up about 4 s of 8 s, which leaves the probe about 4 s.
  // Given the full deadline again, it would end near 12 s, past the bound of 8 s + 3 s.
  const std::vector<Case> cases = {
      {"the usage error comes at once", FakeCoreReply(), 4s},
      {"the usage error comes late", FakeCoreReply().delay(4s), 8s},
  };
  for (const Case& test : cases) {
    TempDir dir;
    FakeCore fake(dir.path());
    ScopedFakeCoreEnvironment environment(fake);
    // A legacy fake answers the bootstrap command with its reply for unknown commands, so the
    // delay is set there. The version reply takes 60 s, longer than either deadline.
    fake.legacy_core("2.4.1")
        .reply(FakeCoreCommand::unknown, test.usage_error)
        .reply(FakeCoreCommand::version, FakeCoreReply().delay(60s));
    const auto start = Clock::now();
    auto result = run_core_bootstrap(core_, test.deadline);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result) << test.name;
    // The probe's timeout is not reported as such. That the desktop command is missing is already
    // known by then, so the result is the same as for a version that cannot be read.
    EXPECT_EQ(result.error(), CoreError::unsupported_contract()) << test.name;
    EXPECT_LT(elapsed, test.deadline + 3s) << test.name;
    const auto probes = fake.invocations(FakeCoreCommand::version);
    ASSERT_EQ(probes.size(), 1u) << test.name;
    // Returning in time is not enough: the probe's process has to be gone too, or each attempt
    // would leave one running.
    EXPECT_TRUE(testing::process_ends_soon(probes[0].pid)) << test.name << ": the hung version probe was not ended";
  }
}

TEST_F(CoreBootstrapTest, AHungBootstrapTimesOutAtItsDeadline) {
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(60s));
  const auto start = Clock::now();
  auto result = run_core_bootstrap(core_, 1s);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::timeout());
  // The lower bound shows that the deadline was really waited for. The upper one allows 5 s for
  // starting and ending the process, still far below the fake's 60 s.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1s + 5s);
}

TEST_F(CoreBootstrapTest, ResolvesTheCoreBeforeItsBootstrap) {
  auto resolved = resolve_and_bootstrap_core(core_deadline::bootstrap);
  ASSERT_TRUE(resolved) << core_error_message(resolved.error());
  EXPECT_EQ(resolved->selection.source, CoreRuntimeSource::override);
  // The selection holds the path with links resolved, so the expected path is made canonical as
  // well.
  EXPECT_EQ(resolved->selection.path, std::filesystem::canonical(core_));
  EXPECT_EQ(resolved->bootstrap.core_version, "3.0.193");

  // From here to the end of the test the override is set but unusable. That is reported as an
  // invalid executable, unlike a variable that is not set, which leads to "not found" in the last
  // test.
  ScopedVariable unusable("ORVEL_TAVREN_DESKTOP_CORE", "");
  auto failed = resolve_and_bootstrap_core(core_deadline::bootstrap);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::invalid_executable());
  // The one recorded run belongs to the successful call above.
  EXPECT_EQ(fake_.invocations().size(), 1u) << "nothing runs when the Core does not resolve";
}

// The probe takes no deadline from its caller, so its built-in limit can be seen just by timing it
// against a Core that hangs.
TEST_F(CoreBootstrapTest, TheProbeBootstrapHasFiveSeconds) {
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(60s));
  const auto start = Clock::now();
  auto result = probe_core_bootstrap(core_);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::timeout());
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 5s + 5s);
}

// --- snapshot load ---------------------------------------------------------------------------

CoreUpdateStatus packaged_update_status() {
  // Starts from the default status and changes three fields. The snapshot tests compare the whole
  // value to show that the load hands it through unchanged.
  CoreUpdateStatus status = make_default_core_update_status();
  status.status = "packaged";
  status.message = "Core updates arrive with Desktop updates.";
  status.current_version = "3.0.193";
  return status;
}

// Preferences given to the load and expected back in the snapshot, whatever the Core answers.
DesktopPreferences beta_preferences() {
  DesktopPreferences preferences;
  preferences.update_channel = "beta";
  preferences.hide_on_close = false;
  return preferences;
}

// The load returns no error to its caller. A failure becomes a snapshot with a status, a message
// for the user and a support code, so the window has something to show either way.
TEST_F(CoreBootstrapTest, ASnapshotLoadTurnsEveryAnswerIntoASnapshot) {
  struct Case {
    const char* name;
    std::function<void(FakeCore&)> arrange;
    const char* status;
    std::optional<std::string> message;  // none: the Core's own message
    std::optional<std::string> core_version;
    std::optional<std::string> support_code;
  };
  // A wrong version or contract gives "incompatible"; broken output or a failed command gives
  // "runtime_unavailable". The Core's version is filled in where it could be learned: "2.4.1" from
  // the version command, "4.2.0" from the document, and none for the other failures.
  const std::vector<Case> cases = {
      {"a ready Core", [](FakeCore&) {}, "ready", std::nullopt, "3.0.193", std::nullopt},
      {"a Core without the desktop command", [](FakeCore& fake) { fake.legacy_core("2.4.1"); }, "incompatible",
       "This Orvel Tavren Core version is not compatible with Desktop.", "2.4.1", "core_unsupported_version"},
      {"a Core without the contract",
       [](FakeCore& fake) {
         // The tag differs just in its version suffix, and that is enough to refuse the document.
         fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().patch({{"schema", "tavren-desktop-bootstrap.v2"}}));
       },
       "incompatible", "The installed Orvel Tavren Core does not provide the Desktop bootstrap contract.", std::nullopt,
       "core_unsupported_contract"},
      {"a Core of major version 4", [](FakeCore& fake) { fake.core_version("4.2.0"); }, "incompatible",
       "This Orvel Tavren Core version is not compatible with Desktop.", "4.2.0", "core_unsupported_version"},
      {"broken JSON", [](FakeCore& fake) { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply::text("[")); },
       "runtime_unavailable",
       "Orvel Tavren Core returned invalid JSON: The response did not match the Desktop contract.", std::nullopt,
       "core_invalid_json"},
      {"a failed command",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply::text("").exit_code(1)); },
       "runtime_unavailable",
       "Orvel Tavren Core command failed: Core could not complete the local action. Open diagnostics and use support "
       "code core_command_failed.",
       std::nullopt, "core_command_failed"},
  };
  for (const Case& test : cases) {
    TempDir dir;
    FakeCore fake(dir.path());
    ScopedFakeCoreEnvironment environment(fake);
    test.arrange(fake);
    // Goes through the full path, from finding the Core by its override to building the snapshot,
    // so no executable is passed in.
    const SnapshotLoadResult result = load_snapshot_from_core(beta_preferences(), packaged_update_status());
    const DesktopSnapshot& snapshot = result.snapshot;
    EXPECT_EQ(snapshot.status, test.status) << test.name;
    if (test.message) {
      EXPECT_EQ(snapshot.message, *test.message) << test.name;
    }
    EXPECT_EQ(snapshot.core_version, test.core_version) << test.name;
    EXPECT_EQ(result.support_code, test.support_code) << test.name;
    // The limit is reported on success and failure alike, next to the time really taken, which
    // stays far below it because these fakes answer without delay.
    EXPECT_EQ(result.deadline_ms, std::optional<std::uint64_t>(75000)) << test.name;
    ASSERT_TRUE(result.elapsed_ms) << test.name;
    EXPECT_LT(*result.elapsed_ms, 20000u) << test.name;
    EXPECT_EQ(snapshot.core_update, packaged_update_status()) << test.name;
    EXPECT_EQ(snapshot.preferences, beta_preferences()) << test.name;
    // A support code marks a failed load. Its runtime source stays unset although the override was
    // found, and the snapshot makes no claim about protection and offers no dashboard session.
    if (test.support_code) {
      EXPECT_EQ(result.runtime_source, std::nullopt) << test.name;
      EXPECT_EQ(snapshot.runtime_source, "unresolved") << test.name;
      EXPECT_EQ(snapshot.protection, "unknown") << test.name;
      EXPECT_EQ(snapshot.dashboard_session_url, std::nullopt) << test.name;
    } else {
      EXPECT_EQ(result.runtime_source, std::optional(CoreRuntimeSource::override)) << test.name;
      EXPECT_EQ(snapshot.protection, "protected") << test.name;
      EXPECT_TRUE(snapshot.dashboard_session_url) << test.name;
    }
  }
}

TEST_F(CoreBootstrapTest, ASnapshotLoadWithoutACoreSaysSo) {
  // The null pointer stands for a variable that is not set, so there is no override to fall back
  // on.
  ScopedVariable no_override("ORVEL_TAVREN_DESKTOP_CORE", nullptr);
  const SnapshotLoadResult result = load_snapshot_from_core(beta_preferences(), packaged_update_status());
  EXPECT_EQ(result.snapshot.status, "runtime_unavailable");
  EXPECT_EQ(result.snapshot.message, "Orvel Tavren Core was not found");
  EXPECT_EQ(result.support_code, std::optional<std::string>("core_not_found"));
  EXPECT_EQ(result.runtime_source, std::nullopt);
  // Reported even though no process was started.
  EXPECT_EQ(result.deadline_ms, std::optional<std::uint64_t>(75000));
  EXPECT_EQ(result.snapshot.core_update, packaged_update_status());
  // The load stamps the check time itself here, as no Core was there to give one.
  EXPECT_TRUE(std::regex_match(result.snapshot.checked_at, whole_second_utc)) << result.snapshot.checked_at;
  // The fake is still in place, so an empty list shows that the load did not run it by another
  // way.
  EXPECT_TRUE(fake_.invocations().empty());
}

}  // namespace
}  // namespace tavren
