/*
 * Tests the command that gives the page its first snapshot, from the dispatcher down to a fake
 * Core process. The command takes what the shared warmup has, waits up to five seconds for one
 * that is running, and runs a bootstrap of its own only when the warmup never started or failed in
 * a way worth another try. Each load is checked in its answer, the snapshot cache, the event log
 * and the number of Core runs. Most tests drain a manual runtime, while those about waiting use
 * real thread pools, which must be joined before the objects their tasks use are destroyed.
 */
#include "commands/startup_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/thread_pool.hpp>

#include "app/startup_warmup.h"
#include "commands/command_runtime.h"
#include "commands/ipc_dispatcher.h"
#include "commands/snapshot_cache.h"
#include "core/core_executable.h"
#include "core/core_live_status.h"
#include "core/diagnostics.h"
#include "core/model.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/app/handoff_test_support.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnswerLog;
using testing::diagnostic_events;
using testing::event_fields;
using testing::FakeApplication;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ManualRuntime;
using testing::ScopedFakeCoreEnvironment;
using testing::ScopedVariable;
using testing::TempDir;

// The two sentences differ so that the message of a snapshot shows its source: this one is patched
// into the fake's status reply, the other belongs to the bootstrap document.
constexpr const char* live_message = "Live status: 2 AI coding tools are protected.";
constexpr const char* bootstrap_message = "Orvel Tavren is protecting 2 AI coding tools on this computer.";

// A fresh copy of the stored reply, so a test can change fields in it. An unreadable document
// throws here instead of showing up later as a puzzling failure of the command.
CoreBootstrap ready_bootstrap() {
  auto document = parse_core_bootstrap(testing::core_reply_text("bootstrap-ready.json"));
  if (!document) throw std::runtime_error("unreadable bootstrap document");
  return std::move(*document);
}

// The three values set here all differ from the defaults, so a snapshot that ignored the saved
// preferences would be noticed. Hiding on close keeps its default, true.
DesktopPreferences stored_preferences() {
  DesktopPreferences preferences;
  preferences.launch_at_login = true;
  preferences.notifications = false;
  preferences.update_channel = "beta";
  return preferences;
}

// A status unlike the default one, so that a snapshot carrying it must have read the controller.
CoreUpdateStatus packaged_status() {
  CoreUpdateStatus status = make_default_core_update_status();
  status.status = "packaged";
  status.message = "Core updates arrive with the Desktop app.";
  status.current_version = "3.0.193";
  return status;
}

// One application with the four controllers of the command, answering through a runtime that the
// test drains.
struct SnapshotWorld {
  // The controllers stay reachable through the members after being registered, so a test can
  // publish to them later. The check on saving is an EXPECT because a fatal assertion returns from
  // its function, which a constructor does not allow.
  SnapshotWorld() {
    app.controllers().manage(cache);
    app.controllers().manage(updates);
    app.controllers().manage(warmup);
    app.controllers().manage(status_reader);
    updates->set_status(packaged_status());
    EXPECT_TRUE(save_preferences(app, stored_preferences()));
  }

  // Calls the command by name and returns its single answer. The check before the drain makes sure
  // the work is queued and not done inside the call, where it would hold up the caller.
  CallAnswer get_snapshot() {
    AnswerLog log;
    EXPECT_TRUE(handle_ipc_invoke("desktop_get_snapshot", json::object(), app, log.responder(), runtime.runtime));
    EXPECT_TRUE(log.answers().empty()) << "the command answered before its task ran";
    runtime.drain();
    const auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? CallAnswer{} : answers.front();
  }

  std::vector<json> snapshot_events() const { return diagnostic_events(app, "startup_snapshot"); }

  FakeApplication app;
  std::shared_ptr<SnapshotCache> cache = std::make_shared<SnapshotCache>();
  std::shared_ptr<CoreUpdateController> updates = std::make_shared<CoreUpdateController>();
  std::shared_ptr<CoreWarmup> warmup = std::make_shared<CoreWarmup>();
  std::shared_ptr<CoreStatusReader> status_reader = std::make_shared<CoreStatusReader>();
  ManualRuntime runtime;
};

// The timing fields of a "startup_snapshot" event: the command's own duration and the rest of its
// 5 s budget, computed from the same reading.
void expect_budget(const json& event, const std::string& label) {
  ASSERT_TRUE(event.contains("durationMs")) << label;
  ASSERT_TRUE(event.contains("remainingBudgetMs")) << label;
  const auto duration = event.at("durationMs").get<std::uint64_t>();
  // For example, a duration of 1200 leaves 3800. From 5000 on the rest is 0, since the unsigned
  // subtraction would otherwise wrap round to a huge number.
  EXPECT_EQ(event.at("remainingBudgetMs").get<std::uint64_t>(), duration < 5000 ? 5000 - duration : 0) << label;
}

class StartupSnapshotTest : public testing::ResponderMisuseGuard {
 protected:
  // The path of the managed Core is remembered outside the fixture, so one left by an earlier test
  // could be chosen instead of the fake.
  StartupSnapshotTest() { set_cached_managed_core_path(std::nullopt); }

  // A running total over the life of the fake, so the table test takes differences.
  std::size_t runs(FakeCoreCommand command) const { return fake.invocations(command).size(); }

  // Declared in the order they depend on each other, so the environment is restored while the fake
  // and its directory still exist.
  TempDir core_dir;
  FakeCore fake{core_dir.path()};
  ScopedFakeCoreEnvironment environment{fake};
};

// One table for every state the warmup can be in when the command is called. Each row gives the
// warmup's outcome and the snapshot, Core runs and event that must follow.
TEST_F(StartupSnapshotTest, EveryWarmupOutcomeBecomesASnapshot) {
  // Set once for all rows, so a snapshot with this message can only come from a live status read.
  fake.reply(FakeCoreCommand::status, FakeCoreReply::document("status-ready.json").patch({{"message", live_message}}));
  // Returns a step that publishes the given failure. It captures by copy because the step runs in
  // the loop below, long after the arguments are gone.
  auto failed = [](std::string code, std::string message, std::uint64_t timeout_ms, std::uint64_t elapsed_ms,
                   std::optional<CoreRuntimeSource> source) {
    return [=](CoreWarmup& warmup) {
      warmup.publish_warmup_outcome(WarmupFailed{message, code, timeout_ms, elapsed_ms, source});
    };
  };
  const json base_event = {{"event", "startup_snapshot"},
                           {"phase", "startup_snapshot"},
                           {"command", "desktop bootstrap --json"}};
  // Adds a row's own fields to those all these events share, which keeps the rows down to what
  // differs.
  auto event_with = [&](json fields) {
    json event = base_event;
    event.update(fields);
    return event;
  };
  struct Row {
    const char* label;
    // Left null for a warmup that never started, so the loop tests it before the call.
    std::function<void(CoreWarmup&)> warmup;
    std::function<void(FakeCore&)> core;
    const char* status;
    std::optional<std::string> message;
    bool has_core_version;
    // Expected bootstrap processes for this row alone: 1 where the command has to ask the Core
    // itself, 0 where the warmup's result is enough.
    std::size_t bootstraps;
    std::size_t status_reads;
    json event;                     // besides durationMs, remainingBudgetMs and (own bootstrap) runtimeSelection
    bool own_bootstrap_selection;   // the selection follows the command's own bootstrap time
  };
  // Only a usable result "completed"; a failure, however fast, was reused.
  const std::string fast_selection = "shared Core warmup completed in under one second";
  const std::string unsupported_version = "This Orvel Tavren Core version is not compatible with Desktop.";
  const std::string unsupported_contract =
      "The installed Orvel Tavren Core does not provide the Desktop bootstrap contract.";
  const std::string not_found = "Orvel Tavren could not find its local Core runtime.";
  // A ready warmup is reused and refreshed by a live status read. A warmup that never started, or
  // failed by timeout, bad JSON or a failed command, leads to one new bootstrap. Other failures
  // are reported as they stand without a process. The limit for the fast wording is exclusive: 400
  // ms counts as under one second, exactly 1000 ms does not. An incompatible event shows 75000
  // even when the failure was published with 12000, while an unavailable one keeps its own 12345.
  // A failure without a source leaves runtimeKind out.
  const Row rows[] = {
      {"ready in 400 ms",
       [](CoreWarmup& warmup) { warmup.publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::bundled, 400); },
       nullptr, "ready", live_message, true, 0, 1,
       event_with({{"outcome", "succeeded"},
                   {"coreVersion", "3.0.193"},
                   {"runtimeKind", "bundled"},
                   {"runtimeSelection", "shared Core warmup completed in under one second"},
                   {"timeoutMs", 75000}}),
       false},
      {"ready in exactly 1000 ms",
       [](CoreWarmup& warmup) { warmup.publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::managed, 1000); },
       nullptr, "ready", live_message, true, 0, 1,
       event_with({{"outcome", "succeeded"},
                   {"coreVersion", "3.0.193"},
                   {"runtimeKind", "managed"},
                   {"runtimeSelection", "shared Core warmup result reused by the frontend snapshot"},
                   {"timeoutMs", 75000}}),
       false},
      {"ready without live status support",
       [](CoreWarmup& warmup) {
         // With live reads unsupported no status process may start, so both the status and the
         // message must come from the bootstrap. The status is changed from ready to make that
         // visible.
         auto bootstrap = ready_bootstrap();
         bootstrap.status_read_supported = false;
         bootstrap.status = RuntimeStatus::attention_required;
         warmup.publish_warmup_ready(std::move(bootstrap), CoreRuntimeSource::bundled, 10);
       },
       nullptr, "attention_required", bootstrap_message, true, 0, 0,
       event_with({{"outcome", "succeeded"},
                   {"coreVersion", "3.0.193"},
                   {"runtimeKind", "bundled"},
                   {"runtimeSelection", "shared Core warmup completed in under one second"},
                   {"timeoutMs", 75000}}),
       false},
      {"never started", nullptr, nullptr, "ready", bootstrap_message, true, 1, 0,
       event_with({{"outcome", "succeeded"}, {"coreVersion", "3.0.193"}, {"runtimeKind", "override"}, {"timeoutMs", 75000}}),
       true},
      {"failed with core_timeout", failed("core_timeout", "The Core did not answer in time.", 75000, 75000, std::nullopt),
       nullptr, "ready", bootstrap_message, true, 1, 0,
       event_with({{"outcome", "succeeded"}, {"coreVersion", "3.0.193"}, {"runtimeKind", "override"}, {"timeoutMs", 75000}}),
       true},
      {"failed with core_invalid_json",
       failed("core_invalid_json", "The Core answered unreadably.", 75000, 30, CoreRuntimeSource::bundled), nullptr,
       "ready", bootstrap_message, true, 1, 0,
       event_with({{"outcome", "succeeded"}, {"coreVersion", "3.0.193"}, {"runtimeKind", "override"}, {"timeoutMs", 75000}}),
       true},
      {"failed with core_command_failed, own bootstrap fails too",
       failed("core_command_failed", "The Core command failed.", 75000, 30, CoreRuntimeSource::bundled),
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::bootstrap, FakeCoreReply().exit_code(3)); }, "runtime_unavailable",
       std::nullopt, false, 1, 0,
       event_with({{"outcome", "unavailable"}, {"code", "core_command_failed"}, {"timeoutMs", 75000}}), true},
      {"failed with core_unsupported_version",
       failed("core_unsupported_version", unsupported_version, 75000, 900, CoreRuntimeSource::bundled), nullptr,
       "incompatible", unsupported_version, false, 0, 0,
       event_with({{"outcome", "incompatible"},
                   {"code", "core_unsupported_version"},
                   {"runtimeKind", "bundled"},
                   {"runtimeSelection", "shared Core warmup result reused by the frontend snapshot"},
                   {"timeoutMs", 75000},
                   {"detail", unsupported_version}}),
       false},
      {"failed with core_unsupported_contract",
       failed("core_unsupported_contract", unsupported_contract, 12000, 2500, std::nullopt), nullptr, "incompatible",
       unsupported_contract, false, 0, 0,
       event_with({{"outcome", "incompatible"},
                   {"code", "core_unsupported_contract"},
                   {"runtimeSelection", "shared Core warmup result reused by the frontend snapshot"},
                   {"timeoutMs", 75000},
                   {"detail", unsupported_contract}}),
       false},
      {"failed with core_not_found", failed("core_not_found", not_found, 12345, 1500, std::nullopt), nullptr,
       "runtime_unavailable", not_found, false, 0, 0,
       event_with({{"outcome", "unavailable"},
                   {"code", "core_not_found"},
                   {"runtimeSelection", "shared Core warmup result reused by the frontend snapshot"},
                   {"timeoutMs", 12345},
                   {"detail", not_found}}),
       false},
      {"failed with core_warmup_thread_failed",
       failed("core_warmup_thread_failed", "Desktop could not start checking the Core.", 75000, 0,
              CoreRuntimeSource::override),
       nullptr, "runtime_unavailable", "Desktop could not start checking the Core.", false, 0, 0,
       event_with({{"outcome", "unavailable"},
                   {"code", "core_warmup_thread_failed"},
                   {"runtimeKind", "override"},
                   {"runtimeSelection", "shared Core warmup result reused by the frontend snapshot"},
                   {"timeoutMs", 75000},
                   {"detail", "Desktop could not start checking the Core."}}),
       false},
  };
  for (const auto& row : rows) {
    // A new world for each row, so the cache, the warmup and the log start empty. Only the fake
    // Core is shared, which is why its runs are counted as differences.
    SnapshotWorld world;
    if (row.warmup) row.warmup(*world.warmup);
    if (row.core) row.core(fake);
    // Compared again after the call: the command may read the warmup or run its own bootstrap, but
    // it must not publish to it.
    const auto generation = world.warmup->generation();
    const auto bootstraps = runs(FakeCoreCommand::bootstrap);
    const auto status_reads = runs(FakeCoreCommand::status);

    const auto answer = world.get_snapshot();
    ASSERT_TRUE(answer.resolved) << row.label << ": " << answer.json;
    const auto snapshot = json::parse(answer.json);
    EXPECT_EQ(snapshot.at("schema"), "tavren-desktop-snapshot.v1") << row.label;
    EXPECT_EQ(snapshot.at("status"), row.status) << row.label;
    // A row without a message is the one whose text is produced by the command's own failed
    // bootstrap; it is compared with the event further down.
    if (row.message) {
      EXPECT_EQ(snapshot.at("message"), *row.message) << row.label;
    }
    EXPECT_EQ(!snapshot.at("coreVersion").is_null(), row.has_core_version) << row.label;
    // The update status and the preferences appear in each snapshot, also when no Core could be
    // reached.
    EXPECT_EQ(snapshot.at("coreUpdate"), json::parse(serialize_core_update_status(packaged_status()))) << row.label;
    EXPECT_EQ(snapshot.at("preferences"),
              json({{"launchAtLogin", true}, {"notifications", false}, {"hideOnClose", true}, {"updateChannel", "beta"}}))
        << row.label;
    EXPECT_EQ(runs(FakeCoreCommand::bootstrap) - bootstraps, row.bootstraps) << row.label;
    EXPECT_EQ(runs(FakeCoreCommand::status) - status_reads, row.status_reads) << row.label;
    EXPECT_EQ(world.warmup->generation(), generation) << row.label << ": the command published to the warmup";

    const auto cached = world.cache->read();
    ASSERT_TRUE(cached.has_value()) << row.label;
    // The cached snapshot must serialize to the very text the page received, so a later reader of
    // the cache sees the same state.
    EXPECT_EQ(serialize_desktop_snapshot(*cached), answer.json) << row.label;

    const auto events = world.snapshot_events();
    ASSERT_EQ(events.size(), 1u) << row.label;
    expect_budget(events.front(), row.label);
    // The two timing fields vary from run to run. They were checked against each other above and
    // are taken out so the rest can be compared exactly.
    auto fields = event_fields(events.front());
    fields.erase("durationMs");
    fields.erase("remainingBudgetMs");
    // The wording depends on how long the real process took, so the exact text cannot be fixed. A
    // failure, which is the case when there is a code, must still not use the wording for a fast
    // completion.
    if (row.own_bootstrap_selection) {
      EXPECT_TRUE(fields.contains("runtimeSelection")) << row.label;
      if (fields.contains("code")) {
        EXPECT_NE(fields["runtimeSelection"], fast_selection) << row.label;
      }
      fields.erase("runtimeSelection");
    }
    json expected = row.event;
    // Successes and rows that name their detail are compared whole. A failure that names none has
    // its detail checked against the snapshot's message first, and then the remaining fields.
    if (expected.contains("detail") || !expected.contains("code")) {
      EXPECT_EQ(fields, expected) << row.label;
    } else {
      // The own bootstrap's failure sentence is the Core link's; the event carries it as detail.
      EXPECT_EQ(fields.value("detail", ""), snapshot.at("message").get<std::string>()) << row.label;
      fields.erase("detail");
      EXPECT_EQ(fields, expected) << row.label;
    }
    // A reply scripted by one row, such as the exit code 3, must not stay in the shared fake for
    // the rows after it.
    fake.clear(FakeCoreCommand::bootstrap);
  }
}

// Uses real pools because two calls have to wait at the same time, which a runtime drained by the
// test cannot show. Nothing ever publishes to the warmup, so both calls run into the limit.
TEST_F(StartupSnapshotTest, AStillRunningWarmupGivesTheInterimSnapshotToEveryCallerWithinTheWait) {
  asio::thread_pool async(2);
  asio::thread_pool blocking(4);
  const CommandRuntime runtime(async.get_executor(), blocking.get_executor());
  SnapshotWorld world;
  // Claims the run without starting a thread, so the warmup stays unfinished for the whole test.
  ASSERT_TRUE(world.warmup->mark_warmup_running());

  // The answer's time is taken in the responder and passed on with the answer, so a delay in the
  // test's own thread does not count as waiting.
  struct Timed {
    std::chrono::steady_clock::time_point started;
    std::promise<std::pair<CallAnswer, std::chrono::steady_clock::time_point>> answered;
  };
  auto call = [&](Timed& timed) {
    // Set before the command is called, since the responder may run on another thread from then
    // on.
    timed.started = std::chrono::steady_clock::now();
    Responder responder([&timed](CallAnswer answer) {
      timed.answered.set_value({std::move(answer), std::chrono::steady_clock::now()});
    });
    ASSERT_TRUE(handle_ipc_invoke("desktop_get_snapshot", json::object(), world.app, std::move(responder), runtime));
  };
  Timed first;
  Timed second;
  call(first);
  // If the second call were queued behind the first, it would start its wait at about 5 s and end
  // at 10 s. Having been made at 1.5 s it would have waited 8.5 s, more than the 8 s allowed
  // below.
  std::this_thread::sleep_for(1500ms);
  call(second);  // while the first one still waits
  for (Timed* timed : {&first, &second}) {
    auto future = timed->answered.get_future();
    // The long limit only keeps a lost answer from hanging the run; the real bounds follow.
    ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
    const auto [answer, at] = future.get();
    const auto waited = at - timed->started;
    // The lower bound stays 100 ms under the five seconds to allow for timer precision.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s) << "the call waited for another one";
    ASSERT_TRUE(answer.resolved) << answer.json;
    const auto snapshot = json::parse(answer.json);
    EXPECT_EQ(snapshot.at("status"), "checking");
    EXPECT_EQ(snapshot.at("message"), "Orvel Tavren is still starting…");
    EXPECT_EQ(snapshot.at("runtimeSource"), "unresolved");
    EXPECT_TRUE(snapshot.at("coreVersion").is_null());
    // The key is absent and not null, unlike the Core version just above.
    EXPECT_FALSE(snapshot.contains("dashboardSessionUrl"));
    EXPECT_EQ(snapshot.at("coreUpdate").at("status"), "packaged");
  }
  EXPECT_EQ(runs(FakeCoreCommand::bootstrap), 0u) << "a running warmup is not raced by a second bootstrap";

  const auto events = world.snapshot_events();
  // Each call writes its own event even though both waited for the same warmup.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    auto fields = event_fields(event);
    EXPECT_GE(fields.at("durationMs").get<std::uint64_t>(), 4900u);
    fields.erase("durationMs");
    // A pending event reports the command's own limit, 5000, and not the 75000 of a bootstrap. The
    // whole budget is used, so nothing remains.
    EXPECT_EQ(fields, (json{{"event", "startup_snapshot"},
                            {"outcome", "pending"},
                            {"phase", "startup_snapshot"},
                            {"command", "desktop bootstrap --json"},
                            {"timeoutMs", 5000},
                            {"remainingBudgetMs", 0}}));
  }
  // The pools were created before the world and so are destroyed after it. Joining here makes sure
  // that no task still uses the world when it goes.
  async.join();
  blocking.join();
}

// The wait must end as soon as the warmup publishes, and not at the end of the five seconds.
TEST_F(StartupSnapshotTest, AWarmupThatFinishesDuringTheWaitIsUsedAtOnce) {
  asio::thread_pool async(1);
  asio::thread_pool blocking(1);
  const CommandRuntime runtime(async.get_executor(), blocking.get_executor());
  SnapshotWorld world;
  ASSERT_TRUE(world.warmup->mark_warmup_running());
  std::promise<CallAnswer> answered;
  ASSERT_TRUE(handle_ipc_invoke("desktop_get_snapshot", json::object(), world.app,
                                Responder([&](CallAnswer answer) { answered.set_value(std::move(answer)); }), runtime));
  // Gives the call time to begin waiting, so that the publication arrives during the wait and not
  // before it.
  std::this_thread::sleep_for(300ms);
  // The 2000 is only the duration reported for the warmup; it need not match the 300 ms spent
  // here.
  world.warmup->publish_warmup_ready(ready_bootstrap(), CoreRuntimeSource::bundled, 2000);
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  const auto snapshot = json::parse(future.get().json);
  EXPECT_EQ(snapshot.at("status"), "ready");
  EXPECT_EQ(runs(FakeCoreCommand::bootstrap), 0u);
  const auto events = world.snapshot_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().at("outcome"), "succeeded");
  // The remaining budget serves as the clock: it would be 0 if the command had slept through its
  // full limit.
  EXPECT_GT(events.front().at("remainingBudgetMs").get<std::uint64_t>(), 0u) << "the call waited the whole 5 s";
  // Joined for the same reason as in the test before: no task may outlive the world or the
  // promise.
  async.join();
  blocking.join();
}

TEST_F(StartupSnapshotTest, BlockingWorkWithoutAResultRejectsAndLeavesTheCacheAlone) {
  SnapshotWorld world;
  // Something recognisable in the cache, so that the test can tell an untouched cache from one
  // overwritten with a failure.
  const auto earlier = unavailable_snapshot_from_text("An earlier snapshot.", stored_preferences());
  world.cache->store(earlier);
  AnswerLog log;
  // Calls the task directly, because going through the dispatcher leaves no way to put in a loader
  // that throws.
  desktop_get_snapshot_task(world.app, log.responder(), world.runtime.runtime,
                            {world.cache, world.updates, world.warmup, world.status_reader},
                            [](StartupSnapshotInput) -> SnapshotLoadResult { throw std::runtime_error("lost"); });
  world.runtime.drain();
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(), (CallAnswer{false, R"("Desktop could not complete the local runtime check.")"}));
  EXPECT_EQ(world.cache->read(), earlier);
  // The code is also kept as the last support code, so it can be shown after the failed call.
  EXPECT_EQ(last_support_code(), "snapshot_task_failed");

  const auto events = world.snapshot_events();
  ASSERT_EQ(events.size(), 1u);
  auto fields = event_fields(events.front());
  EXPECT_TRUE(fields.contains("durationMs"));
  fields.erase("durationMs");
  // With no result there is nothing to say about the command run or the selection, so those fields
  // are absent. The limit is the command's own 5000.
  EXPECT_EQ(fields, (json{{"event", "startup_snapshot"},
                          {"outcome", "failed"},
                          {"code", "snapshot_task_failed"},
                          {"phase", "startup_snapshot"},
                          {"timeoutMs", 5000},
                          {"detail", "The native runtime check stopped before returning a result."}}));
}

// The preferences and the update status are values fixed when the task starts, while the warmup
// and the status reader are passed on as the shared objects themselves.
TEST_F(StartupSnapshotTest, TheLoaderIsGivenWhatTheCommandReadAtItsStart) {
  SnapshotWorld world;
  std::optional<StartupSnapshotInput> seen;
  AnswerLog log;
  desktop_get_snapshot_task(world.app, log.responder(), world.runtime.runtime,
                            {world.cache, world.updates, world.warmup, world.status_reader},
                            [&](StartupSnapshotInput input) {
                              // Copied out because the input belongs to the loader's call and is
                              // gone by the time the checks run.
                              seen = input;
                              SnapshotLoadResult result;
                              result.snapshot = unavailable_snapshot_from_text("Loaded.", input.preferences);
                              return result;
                            });
  // This falls between the start of the task and the drain in which the loader runs. A task that
  // read the status only then would hand over the default instead of the packaged one.
  world.updates->set_status(make_default_core_update_status());  // after the start: not seen
  world.runtime.drain();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->preferences, stored_preferences());
  EXPECT_EQ(seen->core_update, packaged_status());
  // Shared pointers compare by address, so this demands the same warmup and not an equal one.
  EXPECT_EQ(seen->warmup, world.warmup);
  EXPECT_EQ(seen->status_reader, world.status_reader);
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_TRUE(log.answers().front().resolved);
}

// Both failures are of the kind reported without a new bootstrap, so the message in the cache
// shows directly which of the two calls wrote it last.
TEST_F(StartupSnapshotTest, TheCacheKeepsTheLatestSnapshot) {
  SnapshotWorld world;
  world.warmup->publish_warmup_outcome(WarmupFailed{"First failure.", "core_not_found", 75000, 0, std::nullopt});
  world.get_snapshot();
  // Replaces the first failure in the same warmup, so the second call must load again and not
  // return what the cache already holds.
  world.warmup->publish_warmup_outcome(WarmupFailed{"Second failure.", "core_integrity_mismatch", 75000, 0, std::nullopt});
  const auto answer = world.get_snapshot();
  ASSERT_TRUE(world.cache->read().has_value());
  EXPECT_EQ(world.cache->read()->message, "Second failure.");
  EXPECT_EQ(serialize_desktop_snapshot(*world.cache->read()), answer.json);
}

#ifdef TAVREN_TEST_HOOKS
// The presence of the variable decides and not its content, so the table tells an unset variable
// from one that is set to nothing.
TEST_F(StartupSnapshotTest, TheTestHookPrintsTheStatusWhenItsVariableIsPresent) {
  struct Case {
    const char* label;
    std::optional<std::string> value;
    bool printed;
  };
  const Case cases[] = {{"unset", std::nullopt, false}, {"empty", std::string(), true}, {"any value", "1", true}};
  for (const auto& test : cases) {
    // Set before the command runs and undone at the end of each round, so no row sees the value of
    // another.
    ScopedVariable hook("ORVEL_TAVREN_DESKTOP_E2E_SNAPSHOT_STATUS", test.value);
    SnapshotWorld world;
    // A failure that is reported as it stands, so the printed status is fixed and no Core process
    // is needed.
    world.warmup->publish_warmup_outcome(WarmupFailed{"No Core.", "core_not_found", 75000, 0, std::nullopt});
    std::string output;
    {
      // The capture covers the call alone, since the world was set up before it. Its text has to
      // be taken while the capture still exists, hence the separate block.
      testing::StderrCapture capture;
      world.get_snapshot();
      output = capture.text();
    }
    EXPECT_EQ(output, test.printed ? "ORVEL_TAVREN_DESKTOP_E2E_SNAPSHOT_STATUS=runtime_unavailable\n" : "")
        << test.label;
  }
}
#endif

}  // namespace
}  // namespace tavren
