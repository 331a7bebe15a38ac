// desktop_check_core_update and desktop_discover_core_update: the replies and events of each
// outcome of their blocking work, and the snapshot refresh after an update run.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "commands/core_update_commands.h"
#include "commands/snapshot_cache.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AnswerLog;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ManualRuntime;

// Reads the log of the given application only, so a test that makes a new application for each
// case starts from an empty list.
std::vector<nlohmann::json> core_update_events(const testing::FakeApplication& app) {
  std::vector<nlohmann::json> events;
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::json::parse(line);
    if (event["event"] == "core_update") events.push_back(std::move(event));
  }
  return events;
}

// Fills in a Core version as well, since the event is expected to repeat it as coreVersion. The
// remaining optional fields stay absent.
CoreUpdateStatus status_of(std::string word, std::string message) {
  return {std::move(word), std::move(message), "3.0.190", std::nullopt, std::nullopt, std::nullopt};
}

class CoreUpdateCommandTest : public testing::ResponderMisuseGuard {
 protected:
  // Runs the check with the fixture's own application and cache, so events and the cached snapshot
  // carry over from one call to the next within a test. If no answer came, at(0) throws instead of
  // reading past the end.
  CallAnswer run(CoreUpdateCommandWork work) {
    AnswerLog log;
    desktop_check_core_update_task(app, log.responder(), runtime.runtime, cache, updates, std::move(work));
    runtime.drain();
    EXPECT_EQ(log.answers().size(), 1u);
    return log.answers().at(0);
  }
  // Builds work for both stages of the command: run yields the status, and refresh turns it into a
  // snapshot that carries it. No Core is started. The status is captured by value because the
  // closure runs later, while the runtime is drained. Tests replace one of the two functions to
  // make just that stage fail.
  static CoreUpdateCommandWork returning(CoreUpdateStatus status) {
    CoreUpdateCommandWork work;
    work.run = [status](ApplicationHandle&, CoreUpdateController&) { return status; };
    work.refresh = [](const DesktopPreferences& preferences, CoreUpdateStatus status) {
      DesktopSnapshot snapshot = unavailable_snapshot("no Core", preferences);
      snapshot.core_update = std::move(status);
      return snapshot;
    };
    return work;
  }

  testing::FakeApplication app;
  ManualRuntime runtime;
  std::shared_ptr<SnapshotCache> cache = std::make_shared<SnapshotCache>();
  std::shared_ptr<CoreUpdateController> updates = std::make_shared<CoreUpdateController>();
};

TEST_F(CoreUpdateCommandTest, TheReplyAndEventFollowTheRunsStatus) {
  struct Case {
    CoreUpdateStatus status;
    bool ok;
    std::optional<std::string> code;
  };
  // The status word decides the outcome: "failed" gives ok false and an error code, and "packaged"
  // counts as success without a code. The message goes unchanged into both the reply and the
  // event.
  const Case cases[] = {
      {status_of("failed", "A Desktop app update is installing, so the Core update cannot start yet."), false,
       "core_update_failed"},
      {status_of("packaged", "The verified Core is bundled."), true, std::nullopt},
  };
  for (const auto& test : cases) {
    // A new application for each case gives each its own log, so exactly one event can be
    // expected. The cache is shared, and each run overwrites what the case before it stored.
    testing::FakeApplication case_app;
    AnswerLog log;
    desktop_check_core_update_task(case_app, log.responder(), runtime.runtime, cache, updates, returning(test.status));
    runtime.drain();
    ASSERT_EQ(log.answers().size(), 1u);
    const auto reply = nlohmann::json::parse(log.answers()[0].json);
    EXPECT_EQ(reply["ok"], test.ok) << test.status.status;
    EXPECT_EQ(reply["message"], test.status.message);
    // The refresh also follows a failed run, so its reply carries a snapshot as well, and the
    // cache below must hold the same status.
    EXPECT_EQ(reply["snapshot"]["coreUpdate"]["status"], test.status.status);
    ASSERT_TRUE(cache->read());
    EXPECT_EQ(cache->read()->core_update, test.status);
    const auto events = core_update_events(case_app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["outcome"], test.ok ? "completed" : "failed");
    EXPECT_EQ(events[0].contains("code"), test.code.has_value());
    if (test.code) {
      EXPECT_EQ(events[0]["code"], *test.code);
    }
    EXPECT_EQ(events[0]["coreVersion"], "3.0.190");
    EXPECT_EQ(events[0]["detail"], test.status.message);
    EXPECT_TRUE(events[0].contains("durationMs"));
  }
}

TEST_F(CoreUpdateCommandTest, WorkThatEndsWithoutAResultHasItsOwnText) {
  CoreUpdateCommandWork lost_run = returning(status_of("packaged", "m"));
  // The first stage throws, so there is no status to report. The reply is then just ok and message
  // with no snapshot, and the event gets its own code and detail without the exception's text.
  lost_run.run = [](ApplicationHandle&, CoreUpdateController&) -> CoreUpdateStatus { throw std::runtime_error("x"); };
  auto reply = nlohmann::json::parse(run(lost_run).json);
  EXPECT_EQ(reply, (nlohmann::json{{"ok", false}, {"message", "Core update task failed."}}));
  auto events = core_update_events(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"], "update_task_failed");
  EXPECT_EQ(events[0]["detail"], "The Core update task stopped before returning a result.");

  CoreUpdateCommandWork lost_refresh = returning(status_of("packaged", "m"));
  // Here the run itself succeeds and only the snapshot is lost.
  lost_refresh.refresh = [](const DesktopPreferences&, CoreUpdateStatus) -> DesktopSnapshot {
    throw std::runtime_error("x");
  };
  reply = nlohmann::json::parse(run(lost_refresh).json);
  EXPECT_EQ(reply["message"], "Snapshot refresh failed after the Core update.");
  // The count is still the one event from the lost run above, as both runs log to the same
  // application.
  EXPECT_EQ(core_update_events(app).size(), 1u) << "no event for a lost refresh";
  // Neither run produced a snapshot, so nothing was ever stored. A failed refresh must not put a
  // partial one into the cache.
  EXPECT_FALSE(cache->read());
}

TEST(CoreUpdateSnapshotTest, TheRefreshProbesTheCoreQuickly) {
  testing::FakeApplication app;
  testing::FakeCore fake(app.app_data_dir().parent_path() / "fake");
  struct Case {
    const char* label;
    // The scripts change one shared fake, in row order. The rows that set a version therefore
    // clear the bootstrap reply first; otherwise the 7 s delay of the second row would still be in
    // force for the third.
    std::function<void()> script;
    std::string status;
    // The version that the probe found, not the one in the update status. It is kept for a Core
    // that is too new or too old, and absent when the Core did not answer in time or answered
    // under another contract.
    std::optional<std::string> core_version;
  };
  const Case cases[] = {
      {"a ready Core", [&] { fake.clear(FakeCoreCommand::bootstrap).core_version("3.0.190"); }, "ready", "3.0.190"},
      {"a Core slower than 5 s", [&] { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(7s)); },
       "runtime_unavailable", std::nullopt},
      {"a Core outside the supported range", [&] { fake.clear(FakeCoreCommand::bootstrap).core_version("4.1.0"); },
       "incompatible", "4.1.0"},
      {"a Core of another contract",
       [&] {
         // A complete, otherwise ready document with only its schema changed, so the contract name
         // alone makes the difference.
         fake.reply(FakeCoreCommand::bootstrap,
                    FakeCoreReply::document("bootstrap-ready.json").patch({{"schema", "tavren-desktop-bootstrap.v9"}}));
       },
       "incompatible", std::nullopt},
      {"a Core too old for the contract", [&] { fake.legacy_core("2.4.1"); }, "incompatible", "2.4.1"},
  };
  const testing::ScopedFakeCoreEnvironment environment(fake);
  for (const auto& test : cases) {
    test.script();
    // The same status goes in for all rows and must come out untouched, whatever the probe finds.
    // In the row for 2.4.1 the snapshot thus shows that version beside a status naming 3.0.190.
    const CoreUpdateStatus status{"packaged", "m", "3.0.190", std::nullopt, std::nullopt, std::nullopt};
    const auto snapshot = refresh_snapshot_after_core_update(DesktopPreferences{}, status);
    EXPECT_EQ(snapshot.status, test.status) << test.label << ": " << snapshot.message;
    EXPECT_EQ(snapshot.core_version, test.core_version) << test.label;
    EXPECT_EQ(snapshot.core_update, status) << test.label;
  }
}

TEST_F(CoreUpdateCommandTest, TheDiscoveryAnswersWithTheStatusOrItsText) {
  // The discovery task is not given the controller as an argument, unlike the check, so it has to
  // be registered with the application before the task starts.
  app.controllers().manage(updates);
  const CoreUpdateStatus found{"current", "Tavren CLI 3.0.200 is available. Use Install update to apply it.",
                               std::nullopt, "3.0.200", "2025-01-01T00:00:00+00:00", std::nullopt};
  AnswerLog log;
  // Capturing found by reference is enough here, since the work runs inside the drain() below
  // while found still exists.
  desktop_discover_core_update_task(app, log.responder(), runtime.runtime,
                                    [&](ApplicationHandle&, CoreUpdateController&) { return found; });
  runtime.drain();
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_TRUE(log.answers()[0].resolved);
  // The payload is the bare status, without the ok and message wrapper that the check uses.
  EXPECT_EQ(log.answers()[0].json, serialize_core_update_status(found));

  AnswerLog lost;
  desktop_discover_core_update_task(app, lost.responder(), runtime.runtime,
                                    [](ApplicationHandle&, CoreUpdateController&) -> CoreUpdateStatus {
                                      throw std::runtime_error("cancelled");
                                    });
  runtime.drain();
  ASSERT_EQ(lost.answers().size(), 1u);
  // Work that throws rejects the call with a fixed text, given as a JSON string with its quotes.
  // The check differs: it resolves with ok false. The exception's own text, "cancelled", does not
  // appear.
  EXPECT_EQ(lost.answers()[0], (CallAnswer{false, "\"The Core update check did not finish.\""}));
}

}  // namespace
}  // namespace tavren
