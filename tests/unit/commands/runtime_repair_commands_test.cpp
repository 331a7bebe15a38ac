// desktop_repair_core_runtime: the reply, snapshot and events of each outcome of its blocking work,
// the warmup it publishes to (never over a newer outcome), and when the work reuses the warmup.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/startup_warmup.h"
#include "commands/runtime_repair_commands.h"
#include "commands/snapshot_cache.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using testing::AnswerLog;
using testing::ManualRuntime;

// Only the schema, the version and the session address are filled in; the rest of the bootstrap
// keeps its defaults. With no second argument the bootstrap carries no session address, which
// several cases below depend on.
CoreBootstrap bootstrap_of(std::string version, std::optional<std::string> session_url = std::nullopt) {
  CoreBootstrap bootstrap;
  bootstrap.schema = "tavren-desktop-bootstrap.v1";
  bootstrap.core_version = std::move(version);
  bootstrap.dashboard.session_url = std::move(session_url);
  return bootstrap;
}

// Reads the log back in the order it was written, one JSON document per line, so the tests can
// address events by index. A log that does not exist yields an empty list, because the first
// getline fails; a line that is not JSON makes parse throw and fails the test.
std::vector<nlohmann::json> log_events(const testing::FakeApplication& app) {
  std::vector<nlohmann::json> events;
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// Runs the repair task against real cache, update and warmup objects while the blocking work
// itself is scripted. The tests can therefore choose any outcome and then look at what the task
// did to the shared state.
class RepairCommandTest : public testing::ResponderMisuseGuard {
 protected:
  // Every test starts from a failed warmup, the state that calls for a repair. This publication
  // also moves the generation to 1, the value the failure test expects to find unchanged.
  RepairCommandTest() { warmup_->publish_warmup_outcome(WarmupFailed{"broken", "core_invalid_json", warmup_timeout_ms, 0, std::nullopt}); }

  // Starts the task, drains the runtime so that the work and its follow-up finish, and returns the
  // parsed reply. A failed repair is also a resolved answer, with "ok" false inside it, so
  // resolved is expected on each path. The at(0) throws when there is no answer, instead of
  // reading past the end.
  nlohmann::json run(RuntimeRepairWork work) {
    AnswerLog log;
    // The cache, updates and warmup are the fixture's own shared objects, so what the task stores
    // in them can be checked after the drain.
    desktop_repair_core_runtime_task(app_, log.responder(), runtime_.runtime, {cache_, updates_, warmup_},
                                     std::move(work));
    runtime_.drain();
    EXPECT_EQ(log.answers().size(), 1u);
    EXPECT_TRUE(log.answers().at(0).resolved);
    return nlohmann::json::parse(log.answers().at(0).json);
  }
  // Makes work that ignores its arguments and hands back a fixed outcome. The outcome is captured
  // by copy because the work runs later, in the drain, when the parameter of this function is
  // gone.
  RuntimeRepairWork returning(RuntimeRepairOutcome outcome) {
    return [outcome](ApplicationHandle&, const std::shared_ptr<CoreWarmup>&) { return outcome; };
  }

  testing::FakeApplication app_;
  ManualRuntime runtime_;
  std::shared_ptr<SnapshotCache> cache_ = std::make_shared<SnapshotCache>();
  std::shared_ptr<CoreUpdateController> updates_ = std::make_shared<CoreUpdateController>();
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
};

TEST_F(RepairCommandTest, EachRepairedResultHasItsMessageEventsAndSnapshot) {
  // In the repaired value the first flag says whether a stale pointer was set aside and the second
  // whether the bundled Core was promoted. The message, detail and kind are what the reply and the
  // second event must then say.
  struct Case {
    const char* name;
    RuntimeRepaired repaired;
    std::string message;
    std::string detail;
    std::string kind;
  };
  // Used by the first row alone; the other rows have no session address.
  const std::string session = testing::dashboard_session_url(41234, "tvds.abc.def");
  // The first and last rows have the same two flags, false and false, and so the same detail, yet
  // their messages differ. The two middle rows have the same message, yet promotion changes their
  // detail and turns the kind from bundled to managed.
  const Case cases[] = {
      {"shared warmup", {bootstrap_of("3.0.193", session), false, false, "shared Core warmup", CoreRuntimeSource::managed},
       "The shared verified Orvel Tavren Core 3.0.193 startup completed and provided its authenticated dashboard.",
       "The shared or bundled Core provided the canonical dashboard session without starting a competing process.",
       "managed"},
      {"pointer aside, promoted",
       {bootstrap_of("3.0.193"), true, true, "verified bundled Core promoted to managed runtime",
        CoreRuntimeSource::managed},
       "Replaced stale managed runtime state with verified Orvel Tavren Core 3.0.193 included with Desktop. No "
       "approval password, network update, or MFA was required.",
       "A stale managed Core pointer was replaced by promoting the verified bundled Core into the managed install.",
       "managed"},
      {"pointer aside, not promoted",
       {bootstrap_of("3.0.193"), true, false, "verified bundled Core recovery", CoreRuntimeSource::bundled},
       "Replaced stale managed runtime state with verified Orvel Tavren Core 3.0.193 included with Desktop. No "
       "approval password, network update, or MFA was required.",
       "A stale managed Core pointer was quarantined and the bundled Core provided the canonical dashboard session.",
       "bundled"},
      {"no pointer, not promoted",
       {bootstrap_of("3.0.193"), false, false, "verified bundled Core recovery", CoreRuntimeSource::bundled},
       "Verified Orvel Tavren Core 3.0.193 included with Desktop. No approval password, network update, or MFA was "
       "required.",
       "The shared or bundled Core provided the canonical dashboard session without starting a competing process.",
       "bundled"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // All rows share one application and so one log. Without this the second row would find eight
    // events where four are expected.
    std::filesystem::remove_all(app_.app_data_dir() / "logs");
    // The outcome must carry the generation the work started from. It is read anew for each row
    // because the row before has published: the first row goes from 1 to 2, the second from 2 to
    // 3.
    const auto generation = warmup_->generation();
    const auto reply = run(returning({test.repaired, generation}));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["message"], test.message);
    EXPECT_EQ(reply["snapshot"]["coreUpdate"]["status"], "repaired");
    EXPECT_EQ(reply["snapshot"]["coreUpdate"]["currentVersion"], "3.0.193");
    // Exactly one publication: the repaired bootstrap becomes the warmup's result, so that later
    // readers find it without another repair.
    EXPECT_EQ(warmup_->generation(), generation + 1);
    EXPECT_EQ(warmup_->peek_warmup_bootstrap(), test.repaired.bootstrap);
    EXPECT_TRUE(cache_->read());

    const auto events = log_events(app_);
    // An assertion that stops the test, since the lines below index four events.
    ASSERT_EQ(events.size(), 4u);
    // The order matters: the repair's start and its result come first, then the snapshot built
    // from it, then the health entry.
    const char* names[] = {"startup_repair", "startup_repair", "startup_snapshot", "post_start_health"};
    for (std::size_t index = 0; index < 4; ++index) {
      EXPECT_EQ(events[index]["event"], names[index]);
      EXPECT_EQ(events[index]["timeoutMs"], 75000);
      EXPECT_EQ(events[index]["command"], "desktop bootstrap --json");
    }
    EXPECT_EQ(events[0]["outcome"], "started");
    EXPECT_EQ(events[1]["detail"], test.detail);
    EXPECT_EQ(events[1]["runtimeKind"], test.kind);
    // The selection text goes into the event exactly as the work gave it.
    EXPECT_EQ(events[1]["runtimeSelection"], test.repaired.selection);
    EXPECT_EQ(events[3]["detail"], "The verified bundled Core repair restored a healthy dashboard session.");
  }
}

// A refused repair must change nothing shared. The generation stays at the 1 of the constructor,
// the cache stays empty, and the log holds two events instead of four because no snapshot was
// built.
TEST_F(RepairCommandTest, AFailureAnswersItsMessageAndLeavesWarmupAndCacheAlone) {
  const auto reply = run(returning({RuntimeRepairErrorKind::external_override, warmup_->generation()}));
  // The whole document is compared, so a reply that also carried a snapshot or a code would fail
  // here.
  EXPECT_EQ(reply, nlohmann::json::parse(
                       R"({"ok":false,"message":"Desktop is using a Core runtime chosen outside the usual update path, )"
                       R"(so it will not replace that runtime. Relaunch Orvel Tavren Desktop from Applications to use )"
                       R"(the reviewed runtime."})"));
  EXPECT_EQ(warmup_->generation(), 1u);
  EXPECT_FALSE(cache_->read());
  const auto events = log_events(app_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["outcome"], "failed");
  EXPECT_EQ(events[1]["code"], "repair_external_override");
  // A refused repair is still logged under the runtime it was going to use, although none was
  // started.
  EXPECT_EQ(events[1]["runtimeKind"], "bundled");
  EXPECT_EQ(events[1]["runtimeSelection"], "verified bundled Core recovery");
}

TEST_F(RepairCommandTest, WorkThatEndsWithoutAResultIsTheTaskFailure) {
  // The return type is written out because a lambda that only throws would be deduced to return
  // void and could not serve as repair work.
  const auto reply = run([](ApplicationHandle&, const std::shared_ptr<CoreWarmup>&) -> RuntimeRepairOutcome {
    throw std::runtime_error("lost");
  });
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["message"], "Desktop could not start its verified bundled Core repair operation.");
  // The exception's own text, "lost", does not reach the reply; the page gets a fixed sentence and
  // the log a code of its own.
  EXPECT_EQ(log_events(app_).at(1)["code"], "repair_task_failed");
}

TEST_F(RepairCommandTest, ANewerOutcomePublishedDuringTheRepairIsNotOverwritten) {
  // Taken before the work runs, so it is 1. The work publishes 3.0.999, which makes the generation
  // 2, and then returns its result with the older 1; that mismatch is what tells the task not to
  // publish.
  const auto started_at = warmup_->generation();
  const auto reply = run([&](ApplicationHandle&, const std::shared_ptr<CoreWarmup>& warmup) {
    warmup->publish_warmup_ready(bootstrap_of("3.0.999"), CoreRuntimeSource::managed, 1);
    return RuntimeRepairOutcome{
        RuntimeRepaired{bootstrap_of("3.0.193"), false, true, "verified bundled Core promoted to managed runtime",
                        CoreRuntimeSource::managed},
        started_at};
  });
  EXPECT_EQ(reply["ok"], true);
  // The caller is still told that the repair succeeded, but the warmup keeps the newer bootstrap.
  // The generation shows the same: a second publication would have made it started_at + 2.
  EXPECT_EQ(warmup_->peek_warmup_bootstrap()->core_version, "3.0.999");
  EXPECT_EQ(warmup_->generation(), started_at + 1);
}

TEST_F(RepairCommandTest, AReadyWarmupIsReusedAsItIsAndOnlyAFailedOneIsRepaired) {
  // The override makes a repair refuse at once, which shows whether one ran.
  testing::ScopedVariable override_core("ORVEL_TAVREN_DESKTOP_CORE", "");
  const struct {
    const char* name;
    std::optional<std::string> session_url;
  } ready_cases[] = {
      {"with a dashboard session", testing::dashboard_session_url(41234, "tvds.abc.def")},
      {"without a dashboard session", std::nullopt},
      {"with a session address that is no dashboard session", "https://example.test/"},
  };
  for (const auto& test : ready_cases) {
    // Each publication moves the generation on, so a reused result must report the present one and
    // not one remembered from an earlier row.
    warmup_->publish_warmup_ready(bootstrap_of("3.0.193", test.session_url), CoreRuntimeSource::bundled, 5);
    auto reused = reuse_or_repair_core_runtime(app_, warmup_);
    // This check stops the test first, because std::get throws when the variant holds the other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<RuntimeRepaired>(reused.result)) << test.name;
    EXPECT_EQ(std::get<RuntimeRepaired>(reused.result).selection, "shared Core warmup") << test.name;
    // The address comes back unchanged, even when it is absent or is no dashboard session. The
    // reuse depends on the warmup being ready and not on the quality of its address.
    EXPECT_EQ(std::get<RuntimeRepaired>(reused.result).bootstrap.dashboard.session_url, test.session_url) << test.name;
    EXPECT_EQ(reused.generation, warmup_->generation()) << test.name;
  }

  // The failure replaces the ready result of the last row, so the same call now has nothing to
  // reuse and must attempt a repair. The refusal below is the proof that it did.
  warmup_->publish_warmup_outcome(WarmupFailed{"broken", "core_invalid_json", warmup_timeout_ms, 0, std::nullopt});
  auto repaired = reuse_or_repair_core_runtime(app_, warmup_);
  ASSERT_TRUE(std::holds_alternative<RuntimeRepairErrorKind>(repaired.result));
  EXPECT_EQ(std::get<RuntimeRepairErrorKind>(repaired.result), RuntimeRepairErrorKind::external_override);
}

}  // namespace
}  // namespace tavren
