/*
 * Calls the start-up thread bodies directly and checks what they leave behind, against a fake Core
 * process and services that record their calls. The shared CoreWarmup links the parts:
 * run_startup_warmup publishes an outcome there, and the follow-up worker, the health observer,
 * the scheduler starter, the tray watcher and the status refresh act on it. Tests of those readers
 * mostly publish an outcome by hand, so that no Core has to run. Results are read from the
 * diagnostic log, the service log, the recorded thread starts, the fake Core's invocations and the
 * fake tray. Bodies started through TestThreads must be joined before their effects are checked.
 */
#include "startup/startup_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "core/core_executable.h"
#include "core/core_live_status.h"
#include "startup/desktop_controllers.h"
#include "support/fake_core.h"
#include "support/manual_clock.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/app/handoff_test_support.h"
#include "unit/startup/startup_test_support.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeApplication;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ManualClock;
using testing::ScopedFakeCoreEnvironment;
using testing::ScopedVariable;
using testing::ServiceLog;
using testing::TempDir;
using testing::TestThreads;
using testing::diagnostic_events;

// Fills in just what the start-up code reports or shows. The dashboard session and
// status_read_supported keep their defaults, so a test that depends on either sets it on the
// result.
CoreBootstrap bootstrap_of(std::string version, std::string message = "Protection is active.") {
  CoreBootstrap bootstrap;
  bootstrap.schema = std::string(core_bootstrap_schema);
  bootstrap.core_version = std::move(version);
  bootstrap.status = RuntimeStatus::ready;
  bootstrap.message = std::move(message);
  return bootstrap;
}

// Flattens the outcome into one string, so that a single comparison checks both the kind and its
// version or error code, and a mismatch prints readably. The final std::get relies on the three
// kinds above being ruled out; a further kind would make it throw std::bad_variant_access.
std::string describe(const WarmupOutcome& outcome) {
  if (std::holds_alternative<WarmupNotStarted>(outcome)) return "not started";
  if (std::holds_alternative<WarmupRunning>(outcome)) return "running";
  if (const auto* ready = std::get_if<WarmupReady>(&outcome)) return "ready " + ready->bootstrap.core_version;
  const auto& failed = std::get<WarmupFailed>(outcome);
  return "failed " + failed.code;
}

// A warmup of its own, marked running: a fake Core with these bootstrap answers as the override
// Core, and an application with its controllers.
struct OwnWarmup {
  // The replies are given in order, one per bootstrap run. A list shorter than the number of runs
  // counts on its last reply being repeated: the case whose retry fails too lists one failure for
  // two runs.
  explicit OwnWarmup(const std::vector<FakeCoreReply>& bootstraps) {
    fake.sequence(FakeCoreCommand::bootstrap, bootstraps);
    manage_desktop_controllers(app, warmup);
    // The warmup body is called directly, without the code that would start its thread, so the
    // running mark has to be set here, as run_warmup does for the fixture.
    warmup->mark_warmup_running();
  }

  // The order matters: the fake Core is built inside the directory and the environment refers to
  // the fake. Destruction runs backwards, so the environment is put back before the fake and its
  // directory go.
  TempDir temp;
  FakeCore fake{temp.path()};
  ScopedFakeCoreEnvironment environment{fake};
  FakeApplication app;
  std::shared_ptr<CoreWarmup> warmup = std::make_shared<CoreWarmup>();
};

// The application with its nine controllers, a fake Core as the override Core, recorded threads
// and services.
class StartupThreadsTest : public ::testing::Test {
 protected:
  StartupThreadsTest() {
    // This path is not held by the application object, so one cached earlier in the same process
    // could otherwise be found by the Core lookup. WithoutACoreTheWarmupFailsWithoutSourceOrRetry
    // depends on its being empty.
    set_cached_managed_core_path(std::nullopt);
    manage_desktop_controllers(app_, warmup_);
  }

  // Takes a copy of services_ at the time of the call, so a test must replace members such as
  // sleep_for or dashboard_browser first. The service objects behind the shared pointers stay
  // common to both, so a change inside the recording Core updates is seen through earlier copies
  // too.
  std::shared_ptr<const StartupServices> services() const {
    return std::make_shared<const StartupServices>(services_);
  }
  // Looks the controller up in the application, where the constructor's manage_desktop_controllers
  // call put it; the tests and the code under test thereby use the same one.
  std::shared_ptr<CoreUpdateController> updates() { return get_core_update_controller_state(app_); }

  // Runs the warmup thread's body here and gives what it published.
  WarmupOutcome run_warmup() {
    // A refused mark would mean that the warmup had already been started in this test, and the
    // outcome read below might then not come from this run.
    EXPECT_TRUE(warmup_->mark_warmup_running());
    // Runs on the calling thread, so the outcome is already published when the next line reads it.
    run_startup_warmup(app_, warmup_, services_);
    return warmup_->wait_for_warmup_outcome_until(0).outcome;
  }

  // Declaration order is part of the set-up. The threads come after the application, the warmup
  // and the log, and so are joined before those are destroyed. The services come last because
  // their starter points into threads_ and their recorders keep a reference to log_.
  TempDir temp_;
  FakeCore fake_{temp_.path()};
  ScopedFakeCoreEnvironment environment_{fake_};
  FakeApplication app_;
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  ServiceLog log_;
  TestThreads threads_;
  StartupServices services_ = testing::recording_services(threads_, log_);
};

TEST_F(StartupThreadsTest, AHealthyCoreIsBootstrappedOnceAndPublishedReady) {
  const auto outcome = run_warmup();
  // This version comes from the fake Core's default reply, which the test leaves unchanged.
  ASSERT_EQ(describe(outcome), "ready 3.0.193");
  const auto& ready = std::get<WarmupReady>(outcome);
  EXPECT_EQ(ready.source, CoreRuntimeSource::override);
  EXPECT_TRUE(ready.bootstrap.dashboard.session_url.has_value());
  EXPECT_EQ(fake_.invocations(FakeCoreCommand::bootstrap).size(), 1u);
  EXPECT_TRUE(fake_.invocations(FakeCoreCommand::daemon_stop).empty());
  // The success event is written by run_startup_followup once it has read the outcome. If the
  // warmup body wrote one as well, a start would be logged twice.
  EXPECT_TRUE(diagnostic_events(app_, "core_warmup").empty()) << "the warmup thread reports nothing on success";
  // The check for a stale daemon is part of each warmup run, even when the Core is healthy and
  // nothing needs to be retired.
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"retire stale daemon"});
}

TEST_F(StartupThreadsTest, AFailedBootstrapIsRetriedOnceAfterStoppingTheDaemon) {
  struct Case {
    std::string name;
    std::vector<FakeCoreReply> bootstraps;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the retry answers", {FakeCoreReply().exit_code(1), FakeCoreReply()}, "ready 3.0.193"},
      {"the retry fails too: no third attempt", {FakeCoreReply().exit_code(1)}, "failed core_command_failed"},
      {"invalid contract, then an answer", {FakeCoreReply::text("not json"), FakeCoreReply()}, "ready 3.0.193"},
  };
  // A new application and fake Core for each case keep the log and the invocation list separate,
  // so the exact counts below hold without subtracting what earlier cases left.
  for (const auto& test : cases) {
    OwnWarmup own(test.bootstraps);

    run_startup_warmup(own.app, own.warmup, services_);

    EXPECT_EQ(describe(own.warmup->wait_for_warmup_outcome()), test.outcome) << test.name;
    std::vector<std::string> commands;
    for (const auto& call : own.fake.invocations()) commands.push_back(call.command);
    // The whole command list is compared, not just counts. This shows that the daemon stop falls
    // between the two bootstraps and that a second failure leads to neither another stop nor a
    // third attempt.
    EXPECT_EQ(commands, (std::vector<std::string>{"bootstrap", "daemon_stop", "bootstrap"})) << test.name;
    const auto retries = diagnostic_events(own.app, "core_warmup");
    // A single event even where the retry fails: the warmup body logs the retry, while the final
    // failure is only published, for the follow-up worker to report.
    ASSERT_EQ(retries.size(), 1u) << test.name;
    EXPECT_EQ(retries[0]["outcome"], "retrying") << test.name;
    EXPECT_EQ(retries[0]["code"], "bootstrap_retry_after_daemon_stop") << test.name;
    EXPECT_EQ(retries[0]["runtimeKind"], "override") << test.name;
    EXPECT_EQ(retries[0]["command"], "desktop bootstrap --json") << test.name;
    EXPECT_EQ(retries[0]["timeoutMs"], 75000) << test.name;
    EXPECT_EQ(retries[0]["phase"], "core_warmup") << test.name;
    EXPECT_EQ(retries[0]["detail"],
              "The first Core bootstrap failed; force-stopping any live daemon and retrying once before startup "
              "repair.")
        << test.name;
  }
}

TEST_F(StartupThreadsTest, ATimedOutBootstrapIsNotRetried) {
  // The delay is far beyond the 7 s deadline set next, so the bootstrap can end only by being cut
  // off.
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(60s));
  services_.warmup_deadline = 7s;  // the bootstrap runs with what is left of it, well over 5 s
  const auto started = Clock::now();
  const auto outcome = run_warmup();
  // The limit lies between the 7 s deadline and the 60 s reply. It leaves room for a slow machine
  // and still fails if the warmup waits for the Core to finish.
  EXPECT_LT(Clock::now() - started, 15s);
  ASSERT_EQ(describe(outcome), "failed core_timeout");
  const auto& failed = std::get<WarmupFailed>(outcome);
  EXPECT_EQ(failed.source, CoreRuntimeSource::override);
  // The reported limit stays at 75000 although this warmup had 7 s in all: the field does not
  // follow warmup_deadline. The time really spent is in elapsed_ms.
  EXPECT_EQ(failed.timeout_ms, 75000u);
  // A bootstrap is started only with at least 5 s left and may use what remains, so one that runs
  // out of time has spent at least 5000 ms.
  EXPECT_GE(failed.elapsed_ms, 5000u);
  EXPECT_EQ(fake_.invocations(FakeCoreCommand::bootstrap).size(), 1u);
  // Unlike a failed command or an invalid answer, a timeout leads to no daemon stop and no second
  // attempt.
  EXPECT_TRUE(fake_.invocations(FakeCoreCommand::daemon_stop).empty());
  EXPECT_TRUE(diagnostic_events(app_, "core_warmup").empty());
}

// On a clock that moves only when the test moves it, the time left is exact: the bootstrap starts
// with five whole seconds left, the first one and the retry after the daemon stop alike.
TEST_F(StartupThreadsTest, TheBootstrapStartsOnlyWithFiveWholeSecondsLeft) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds deadline;
    std::vector<FakeCoreReply> bootstraps;
    std::chrono::milliseconds daemon_stop_takes;  // on the test's clock
    std::string outcome;
    std::size_t bootstrap_runs;
  };
  // With 7 s to start with, the first failure costs no time on the manual clock. A stop of 1500 ms
  // leaves 5500 ms, enough for the retry to use the second reply; a stop of 2500 ms leaves 4500
  // ms, and the second reply is never asked for.
  const std::vector<FakeCoreReply> fails_then_answers = {FakeCoreReply().exit_code(1), FakeCoreReply()};
  const Case cases[] = {
      {"five seconds", 5s, {FakeCoreReply()}, 0ms, "ready 3.0.193", 1},
      {"a moment under five seconds", 5s - 1ms, {FakeCoreReply()}, 0ms, "failed core_timeout", 0},
      {"nothing left", 0s, {FakeCoreReply()}, 0ms, "failed core_timeout", 0},
      {"5.5 s left after the daemon stop: the retry runs", 7s, fails_then_answers, 1500ms, "ready 3.0.193", 2},
      {"4.5 s left after the daemon stop: no retry", 7s, fails_then_answers, 2500ms, "failed core_timeout", 1},
  };
  for (const auto& test : cases) {
    OwnWarmup own(test.bootstraps);
    ManualClock clock;
    // A copy for each case, so that the clock, the deadline and the replaced Core updates do not
    // carry over into the next case or into the fixture's services.
    StartupServices services = services_;
    services.clock = clock.reading();
    services.warmup_deadline = test.deadline;
    auto core_updates = std::make_shared<testing::RecordingCoreUpdates>(log_);
    // Runs after the real daemon stop and is the one place where the clock moves, which makes the
    // time left for the retry exact. Capturing the clock and the case by reference is enough,
    // since the warmup runs and returns within this loop pass.
    core_updates->after_daemon_stop = [&] { clock.advance(test.daemon_stop_takes); };
    services.core_updates = core_updates;

    run_startup_warmup(own.app, own.warmup, services);

    const auto outcome = own.warmup->wait_for_warmup_outcome();
    EXPECT_EQ(describe(outcome), test.outcome) << test.name;
    if (const auto* failed = std::get_if<WarmupFailed>(&outcome)) {
      EXPECT_EQ(failed->message, "Startup ran out of time before the protection core could start.") << test.name;
      EXPECT_EQ(failed->source, CoreRuntimeSource::override) << test.name;
      // Equals the time that the daemon stop took: 0 where the first bootstrap was never started,
      // 2500 where the retry was given up. Real time spent in the fake Core's process must not
      // show here.
      EXPECT_EQ(failed->elapsed_ms, static_cast<std::uint64_t>(test.daemon_stop_takes.count()))
          << test.name << ": counted on the warmup's clock";
    }
    EXPECT_EQ(own.fake.invocations(FakeCoreCommand::bootstrap).size(), test.bootstrap_runs) << test.name;
    // The stop belongs to the retry path. Cases with one reply expect 1 - 1 = 0 stops, those with
    // two replies expect 2 - 1 = 1, and the last case has its stop even though no retry follows.
    EXPECT_EQ(own.fake.invocations(FakeCoreCommand::daemon_stop).size(), test.bootstraps.size() - 1) << test.name;
  }
}

TEST_F(StartupThreadsTest, WithoutACoreTheWarmupFailsWithoutSourceOrRetry) {
  // Takes away the override that environment_ had set. The fixture has also cleared the cached
  // managed path, so the lookup ends with no Core at all.
  ScopedVariable no_override(std::string(core_override_variable), nullptr);
  const auto outcome = run_warmup();
  ASSERT_EQ(describe(outcome), "failed core_not_found");
  const auto& failed = std::get<WarmupFailed>(outcome);
  EXPECT_EQ(failed.source, std::nullopt);
  EXPECT_EQ(failed.message, core_error_message(CoreError::not_found()));
  // No command of any kind was run: without a Core there is nothing to retry, and no daemon stop
  // is tried either.
  EXPECT_TRUE(fake_.invocations().empty());
  EXPECT_TRUE(diagnostic_events(app_, "core_warmup").empty());
}

TEST_F(StartupThreadsTest, ARetiredStaleDaemonAsksForAHookRebind) {
  // Must be set before the run, because the recording service returns this flag as the result of
  // the retirement.
  testing::recording_core_updates(services_).retires_a_daemon = true;
  run_warmup();
  // The warmup body is given no update controller. It leaves the request on the one kept in the
  // application, and that is where the test looks for it.
  EXPECT_TRUE(updates()->take_rebind_pending());
}

TEST_F(StartupThreadsTest, TheStartupWorkerReportsAReadyCoreAndStartsItsFollowUps) {
  // Publishes by hand a version, source and duration that the fake Core does not give, so the
  // event checked below can only have been built from the shared outcome.
  warmup_->publish_warmup_ready(bootstrap_of("3.0.200"), CoreRuntimeSource::managed, 321);
  run_startup_followup(app_, warmup_, updates(), services());
  // The first-launch report and the claim hand-off run on other threads; without the join the log
  // could be read before they have written to it.
  threads_.join();

  const auto events = diagnostic_events(app_, "core_warmup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "succeeded");
  // The key is left out on success, not written as an empty or null value.
  EXPECT_FALSE(events[0].contains("code"));
  EXPECT_EQ(events[0]["durationMs"], 321);
  EXPECT_EQ(events[0]["coreVersion"], "3.0.200");
  EXPECT_EQ(events[0]["runtimeKind"], "managed");
  EXPECT_EQ(events[0]["command"], "desktop bootstrap --json");
  EXPECT_EQ(events[0]["timeoutMs"], 75000);
  EXPECT_EQ(events[0]["detail"], "One shared Core process returned the canonical authenticated dashboard for startup.");
  // The hook rebind first; then the first-launch report and the claim hand-off, each on a thread
  // of its own, started in that order (they may run in any order).
  const auto entries = log_.entries();
  // Three entries but two recorded starts: the rebind runs on the worker itself, which is why its
  // entry is certain to come first.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "rebind");
  EXPECT_EQ(log_.count("first launch"), 1u);
  EXPECT_EQ(log_.count("claim handoff"), 1u);
  // An empty string stands for a thread started without a name, so this checks that there were
  // exactly two starts and that both were unnamed.
  EXPECT_EQ(threads_.starts(), (std::vector<std::string>{"", ""}));
}

#ifdef TAVREN_TEST_HOOKS
TEST_F(StartupThreadsTest, TheTestHooksReportTheBrowserHandOffAndTheCoreUpdate) {
  struct Case {
    std::string name;
    std::optional<std::string> session_url;
    bool browser_opens;
    std::string browser_status;
  };
  const Case cases[] = {
      {"opened", "http://127.0.0.1:48123/?desktop_embed=1#tavren-token=tvds.a.b", true, "opened"},
      {"the browser refuses", "http://127.0.0.1:48123/?desktop_embed=1#tavren-token=tvds.a.b", false, "failed"},
      {"no dashboard session", std::nullopt, true, "failed"},
  };
  ScopedVariable browser_hook("ORVEL_TAVREN_DESKTOP_E2E_BROWSER_STATUS", "1");
  ScopedVariable update_hook("ORVEL_TAVREN_DESKTOP_E2E_UPDATE_STATUS", "");
  for (const auto& test : cases) {
    FakeApplication app;
    auto warmup = std::make_shared<CoreWarmup>();
    manage_desktop_controllers(app, warmup);
    auto bootstrap = bootstrap_of("3.0.193");
    bootstrap.dashboard.session_url = test.session_url;
    warmup->publish_warmup_ready(bootstrap, CoreRuntimeSource::override, 1);
    std::vector<std::string> opened;
    auto browser = std::make_shared<testing::FakeDashboardBrowser>();
    // Keeps the URL before answering, so a refused hand-off still counts as an attempt. The
    // references to the case and the list stay valid because the threads are joined within the
    // same loop pass.
    browser->open = [&](std::string_view url) -> std::expected<void, std::string> {
      opened.emplace_back(url);
      if (!test.browser_opens) return std::unexpected(std::string("The browser did not open."));
      return {};
    };
    services_.dashboard_browser = browser;
    // Replaces the update itself, so that the printed status is known and does not depend on the
    // build under test.
    testing::recording_core_updates(services_).explicit_update = [] {
      CoreUpdateStatus status = make_default_core_update_status();
      status.status = "packaged";
      return status;
    };

    ::testing::internal::CaptureStderr();
    run_startup_followup(app, warmup, get_core_update_controller_state(app), services());
    // Both status lines have to be on stderr before the capture ends; one printed later would be
    // missing here and could turn up in the next case.
    threads_.join();
    const std::string printed = ::testing::internal::GetCapturedStderr();

    // The whole text is compared, which fixes the order as well: first the browser line, then the
    // update line, each ended by a newline.
    EXPECT_EQ(printed, "ORVEL_TAVREN_DESKTOP_E2E_BROWSER_STATUS=" + test.browser_status +
                           "\nORVEL_TAVREN_DESKTOP_E2E_UPDATE_STATUS=packaged\n")
        << test.name;
    // Tells the two kinds of failure apart. A refusal has passed a URL to the browser, while a
    // bootstrap without a session never reaches the browser.
    EXPECT_EQ(opened.size(), test.session_url ? 1u : 0u) << test.name;
  }
}
#endif

TEST_F(StartupThreadsTest, WithoutAReadyCoreTheStartupWorkerOnlyReports) {
  struct Case {
    std::string name;
    std::optional<WarmupFailed> failed;  // none: the warmup never started
    std::string code, detail;
    std::optional<std::string> runtime_kind;
  };
  const Case cases[] = {
      {"thread could not start",
       WarmupFailed{"The native Core warmup thread could not start: no threads", "core_warmup_thread_failed", 75000, 0,
                    std::nullopt},
       "core_warmup_thread_failed", "The native Core warmup thread could not start: no threads", std::nullopt},
      {"Core too old",
       WarmupFailed{"The Core is too old.", "core_unsupported_version", 75000, 88, CoreRuntimeSource::bundled},
       "core_unsupported_version", "The Core is too old.", "bundled"},
      {"never started", std::nullopt, "core_warmup_not_started", "The shared native Core warmup did not start.",
       std::nullopt},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    auto warmup = std::make_shared<CoreWarmup>();
    manage_desktop_controllers(app, warmup);
    // Without a stored failure the warmup stays as it was created, and the worker must then report
    // core_warmup_not_started instead of waiting for an outcome.
    if (test.failed) warmup->publish_warmup_outcome(*test.failed);
    ServiceLog log;
    // Declared after the log it writes to, so that its threads are joined before the log is
    // destroyed. Both are new for each case because the checks below expect them to be empty.
    TestThreads threads;
    auto services = std::make_shared<const StartupServices>(testing::recording_services(threads, log));

    run_startup_followup(app, warmup, get_core_update_controller_state(app), services);

    const auto events = diagnostic_events(app, "core_warmup");
    ASSERT_EQ(events.size(), 1u) << test.name;
    EXPECT_EQ(events[0]["outcome"], "failed") << test.name;
    EXPECT_EQ(events[0]["code"], test.code) << test.name;
    EXPECT_EQ(events[0]["detail"], test.detail) << test.name;
    EXPECT_EQ(events[0]["phase"], "core_warmup") << test.name;
    if (test.runtime_kind) {
      EXPECT_EQ(events[0]["runtimeKind"], *test.runtime_kind) << test.name;
    } else {
      // A failure without a known source leaves the key out altogether, so a reader of the log
      // must test for it before using it.
      EXPECT_FALSE(events[0].contains("runtimeKind")) << test.name;
    }
    EXPECT_TRUE(log.entries().empty()) << test.name << ": no rebind, first-launch report or claim hand-off";
    EXPECT_TRUE(threads.starts().empty()) << test.name;
  }
}

TEST_F(StartupThreadsTest, TheHealthObserverRecordsTheSharedOutcome) {
  struct Case {
    std::string name;
    std::optional<FinishedWarmupOutcome> outcome;  // none: never started
    std::string outcome_word;
    std::optional<std::string> code, runtime_kind, core_version;
    std::string detail;
  };
  const Case cases[] = {
      {"ready", WarmupReady{bootstrap_of("3.0.201"), 45, CoreRuntimeSource::bundled}, "succeeded", std::nullopt,
       "bundled", "3.0.201", "The shared startup Core warmup remains healthy."},
      {"failed without a Core",
       WarmupFailed{"Orvel Tavren could not find its local runtime", "core_not_found", 75000, 12, std::nullopt},
       "failed", "core_not_found", std::nullopt, std::nullopt, "Orvel Tavren could not find its local runtime"},
      {"never started", std::nullopt, "failed", "core_warmup_not_started", std::nullopt, std::nullopt,
       "The shared native Core warmup was not started."},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    auto warmup = std::make_shared<CoreWarmup>();
    // Publishing directly, without a running mark, gives the observer a finished outcome at once.
    // In the last case nothing is published and the observer must return without waiting.
    if (test.outcome) warmup->publish_warmup_outcome(*test.outcome);

    observe_post_start_health(app, warmup);

    const auto events = diagnostic_events(app, "post_start_health");
    ASSERT_EQ(events.size(), 1u) << test.name;
    const auto& event = events[0];
    EXPECT_EQ(event["outcome"], test.outcome_word) << test.name;
    EXPECT_EQ(event["phase"], "post_start_health") << test.name;
    EXPECT_EQ(event["detail"], test.detail) << test.name;
    // The contains check has to come first: the event is const here, and nlohmann's const
    // operator[] must not be used with a missing key. An absent key becomes nullopt, so one
    // comparison covers both its presence and its value.
    EXPECT_EQ(event.contains("code") ? std::optional<std::string>(event["code"]) : std::nullopt, test.code) << test.name;
    EXPECT_EQ(event.contains("runtimeKind") ? std::optional<std::string>(event["runtimeKind"]) : std::nullopt,
              test.runtime_kind)
        << test.name;
    EXPECT_EQ(event.contains("coreVersion") ? std::optional<std::string>(event["coreVersion"]) : std::nullopt,
              test.core_version)
        << test.name;
    EXPECT_TRUE(event.contains("durationMs")) << test.name;
    // The duration is logged even for a warmup that never started, but the command appears only
    // where there was an outcome to report.
    EXPECT_EQ(event.contains("command"), test.outcome.has_value()) << test.name;
  }
}

// A Core whose bootstrap fails twice, with output on both streams: the log has the retry, the
// start-up worker's report and then the health observer's, each with exactly the keys that its
// event sets, and nothing of the Core's own output (no exit code, byte count or error preview).
TEST_F(StartupThreadsTest, TheLogOfAFailingCoreHasEachEventWithItsOwnKeysInOrder) {
  // Words that would be easy to find in the log. The search at the end of the test looks for the
  // first of them and for the text put on standard output.
  const std::string core_error_words = "Traceback: the Core broke in /home/someone/secret-project";
  fake_.reply(FakeCoreCommand::bootstrap,
              FakeCoreReply::text("partial output").error_text(core_error_words).exit_code(1));
  // Given to both the follow-up worker and the observer. Either could otherwise write first once
  // the outcome is published, since they run on different threads; sharing it puts the observer's
  // event after the worker's, as the expected list requires.
  auto recorded = std::make_shared<WarmupOutcomeRecorded>(1);
  // Running before the observer looks, as setup has it: an observer that came first would find no
  // warmup at all.
  ASSERT_TRUE(warmup_->mark_warmup_running());
  std::thread observer([&] { observe_post_start_health(app_, warmup_, recorded); });
  run_startup_warmup(app_, warmup_, services_);
  run_startup_followup(app_, warmup_, updates(), services(), recorded);
  observer.join();

  // Built without any of the Core's output as input, so finding it in the detail field shows that
  // the text is a fixed one.
  const std::string failure = core_error_message(CoreError::command_failed(core_command_failed_detail()));
  // Compared as a complete set, so an added key fails the test just as a missing one does. All
  // three events share it, the retry included.
  const std::set<std::string> warmup_keys = {"event",       "outcome",   "code",   "durationMs", "phase",
                                             "runtimeKind", "command",   "timeoutMs", "detail"};
  struct Expected {
    std::string event, outcome, code, phase, detail;
  };
  const Expected expected[] = {
      {"core_warmup", "retrying", "bootstrap_retry_after_daemon_stop", "core_warmup",
       "The first Core bootstrap failed; force-stopping any live daemon and retrying once before startup repair."},
      {"core_warmup", "failed", "core_command_failed", "core_warmup", failure},
      {"post_start_health", "failed", "core_command_failed", "post_start_health", failure},
  };
  std::vector<nlohmann::json> events;
  for (auto& event : diagnostic_events(app_)) {
    // Other start-up events may be in the same log; they are left out so that the positions below
    // match the expected list.
    if (event["event"] == "core_warmup" || event["event"] == "post_start_health") events.push_back(event);
  }
  // Stops the test on a different count, because the loop below uses the same index for both lists
  // and would read past the end of the shorter one.
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t index = 0; index < events.size(); ++index) {
    auto fields = testing::event_fields(events[index]);
    std::set<std::string> keys;
    for (const auto& [key, value] : fields.items()) keys.insert(key);
    EXPECT_EQ(keys, warmup_keys) << index;
    EXPECT_EQ(fields["event"], expected[index].event) << index;
    EXPECT_EQ(fields["outcome"], expected[index].outcome) << index;
    EXPECT_EQ(fields["code"], expected[index].code) << index;
    EXPECT_EQ(fields["phase"], expected[index].phase) << index;
    EXPECT_EQ(fields["detail"], expected[index].detail) << index;
    EXPECT_EQ(fields["runtimeKind"], "override") << index;
    EXPECT_EQ(fields["command"], "desktop bootstrap --json") << index;
    EXPECT_EQ(fields["timeoutMs"], 75000) << index;
  }
  // Searches the raw file instead of the parsed events, so that output hidden in an event filtered
  // out above, or under an unexpected key, is found too.
  std::ifstream log(diagnostic_log_path(app_).value());
  const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.find("Traceback"), std::string::npos) << "the Core's error output stays out of the log";
  EXPECT_EQ(text.find("partial output"), std::string::npos);
}

TEST_F(StartupThreadsTest, TheHealthObserverWaitsForARunningWarmup) {
  warmup_->mark_warmup_running();
  std::thread observer([this] { observe_post_start_health(app_, warmup_); });
  // Gives the observer time to reach its wait. One that did not wait would normally have written
  // its event by the time of the check below.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(diagnostic_events(app_, "post_start_health").empty());
  warmup_->publish_warmup_ready(bootstrap_of("3.0.193"), CoreRuntimeSource::override, 7);
  // The observer writes its event after it has been woken, so the log is complete only once its
  // thread has ended.
  observer.join();
  const auto events = diagnostic_events(app_, "post_start_health");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["outcome"], "succeeded");
}

TEST_F(StartupThreadsTest, TheDelayedStarterStartsTheCoreSchedulerOnlyForAReadyCore) {
  struct Case {
    std::string name;
    FinishedWarmupOutcome outcome;
    std::vector<std::string> loops;
  };
  const Case cases[] = {
      {"ready", WarmupReady{bootstrap_of("3.0.193"), 1, CoreRuntimeSource::override},
       {"core update scheduler", "desktop update checker"}},
      {"failed", WarmupFailed{"No Core.", "core_not_found", 75000, 1, std::nullopt}, {"desktop update checker"}},
  };
  for (const auto& test : cases) {
    FakeApplication app;
    auto warmup = std::make_shared<CoreWarmup>();
    manage_desktop_controllers(app, warmup);
    warmup->publish_warmup_outcome(test.outcome);
    ServiceLog log;
    TestThreads threads;
    auto services = std::make_shared<const StartupServices>(testing::recording_services(threads, log));

    // Runs the starter on this thread. Its delay is only recorded, so the call returns at once,
    // with the loops running on the threads joined next.
    start_update_schedulers(app, warmup, get_core_update_controller_state(app), services);
    threads.join();

    auto entries = log.entries();
    ASSERT_FALSE(entries.empty()) << test.name;
    // Two minutes, 120000 ms. It is recorded before either loop has started and is therefore at
    // the front, whatever order the loops run in.
    EXPECT_EQ(entries.front(), "sleep 120000") << test.name << ": the delay comes first";
    entries.erase(entries.begin());
    // The loops run on separate threads and may log in either order. Sorting makes the comparison
    // stable, which requires the expected lists to be in alphabetical order too.
    std::sort(entries.begin(), entries.end());
    // The recorder writes a different entry when the scheduler is given no controller, so a match
    // also shows that the controller was passed on.
    EXPECT_EQ(entries, test.loops) << test.name;
    EXPECT_EQ(threads.starts().size(), test.loops.size()) << test.name << ": each loop on a thread of its own";
  }
}

TEST_F(StartupThreadsTest, TheDelayedStarterWaitsForTheOutcomeAfterItsDelay) {
  warmup_->mark_warmup_running();
  std::thread starter([this] { start_update_schedulers(app_, warmup_, updates(), services()); });
  std::this_thread::sleep_for(100ms);
  // The delay is over while the warmup is still running, and no loop has been started: the outcome
  // is asked for after the delay, not before it.
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"sleep 120000"});
  warmup_->publish_warmup_outcome(WarmupFailed{"No Core.", "core_not_found", 75000, 1, std::nullopt});
  starter.join();
  threads_.join();
  EXPECT_EQ(log_.count("desktop update checker"), 1u);
  EXPECT_EQ(log_.count("core update scheduler"), 0u);
}

// The tray-status thread and the status refresh.
class TrayStatusTest : public StartupThreadsTest {
 protected:
  // Held by a shared pointer, as the watcher takes it, and replaced by a test that needs an empty
  // one for each case.
  std::shared_ptr<testing::FakeTray> tray_ = std::make_shared<testing::FakeTray>();
};

TEST_F(TrayStatusTest, TheWatcherPollsUntilTheWarmupStartsThenShowsTheOutcomeAndStartsOneLoop) {
  // The refresh loop never ends, so it is kept unrun. If it were run, the join when threads_ is
  // destroyed would never return.
  threads_.hold(true);
  int polls = 0;
  // Takes the place of the recorder's sleep and drives the test from inside the watcher: the first
  // two polls find no warmup, and the third sleep publishes one before it returns. It must be set
  // before services() makes its copy.
  services_.sleep_for = [&](std::chrono::milliseconds duration) {
    log_.add("sleep " + std::to_string(duration.count()));
    if (++polls == 3) warmup_->publish_warmup_ready(bootstrap_of("3.0.193", "Two tools protected."),
                                                    CoreRuntimeSource::override, 5);
  };
  run_tray_status_watcher(app_, tray_, services());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"sleep 50", "sleep 50", "sleep 50"}));
  EXPECT_EQ(tray_->shown(), std::vector<std::string>{"snapshot 3.0.193 Two tools protected."});
  EXPECT_EQ(threads_.held(), 1u) << "the refresh loop";

  // The warmup is ready by now and the tray is the same one, whose loop start has already been
  // claimed, so claim_refresh_loop_start returns false.
  run_tray_status_watcher(app_, tray_, services());
  EXPECT_EQ(threads_.held(), 1u) << "a second watcher starts no second loop";
}

TEST_F(TrayStatusTest, AFailedWarmupShowsTheCoreAsUnknown) {
  struct Case {
    std::string code;
    std::string shown;
  };
  const Case cases[] = {{"core_unsupported_version", "unknown, update required"},
                        {"core_not_found", "unknown"},
                        {"core_warmup_thread_failed", "unknown"}};
  threads_.hold(true);
  for (const auto& test : cases) {
    FakeApplication app;
    auto warmup = std::make_shared<CoreWarmup>();
    manage_desktop_controllers(app, warmup);
    // The message is the same in each case, so the difference in what the tray shows can come only
    // from the code.
    warmup->publish_warmup_outcome(WarmupFailed{"Failed.", test.code, 75000, 1, std::nullopt});
    auto tray = std::make_shared<testing::FakeTray>();
    run_tray_status_watcher(app, tray, services());
    EXPECT_EQ(tray->shown(), std::vector<std::string>{test.shown}) << test.code;
    // The loop is started after a failure as well, not just for a ready Core.
    EXPECT_TRUE(tray->loop_started) << test.code;
  }
}

TEST_F(TrayStatusTest, ARefreshPassReadsTheLiveStatusOverTheReadyBootstrap) {
  fake_.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"message", "Live status."}}));
  auto base = bootstrap_of("3.0.193");
  // Set by hand because bootstrap_of leaves it at its default, and this test needs a Core whose
  // status can be read.
  base.status_read_supported = true;
  warmup_->publish_warmup_ready(base, CoreRuntimeSource::override, 5);

  refresh_core_status(app_, *tray_);

  EXPECT_EQ(fake_.invocations(FakeCoreCommand::status).size(), 1u);
  // The message is the patched one from the status command and not the bootstrap's "Protection is
  // active.", which shows that the live answer replaced it.
  EXPECT_EQ(tray_->shown(), std::vector<std::string>{"snapshot 3.0.193 Live status."});
  EXPECT_TRUE(tray_->refresh_lock.try_lock()) << "the pass let its lock go";
  // The try_lock above took the mutex for the test, and a std::mutex must not be destroyed while
  // it is locked.
  tray_->refresh_lock.unlock();
}

TEST_F(TrayStatusTest, ARefreshPassDoesNothingWhileTheCoreIsBusyOrNotReady) {
  struct Case {
    std::string name;
    // Run after the reset in the loop, never before it. The functions reach tray_ and warmup_
    // through the fixture when called, so the tray case changes the new tray and not the one it
    // replaced.
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"update session running", [this] { get_update_session_controller_state(app_)->try_claim_busy(); }},
      {"tray update running", [this] { tray_->update_running = true; }},
      {"warmup running", [this] { warmup_->restart_warmup_if_unchanged(warmup_->generation()); }},
      {"warmup failed",
       [this] { warmup_->publish_warmup_outcome(WarmupFailed{"No Core.", "core_not_found", 75000, 1, std::nullopt}); }},
  };
  for (const auto& test : cases) {
    // Each pass begins from a state in which a refresh could go ahead: a ready Core with status
    // reads, no busy session and an empty tray. What arrange changes is then the one reason for
    // the pass to do nothing, and nothing remains from the case before.
    auto base = bootstrap_of("3.0.193");
    base.status_read_supported = true;
    warmup_->publish_warmup_ready(base, CoreRuntimeSource::override, 5);
    auto sessions = get_update_session_controller_state(app_);
    sessions->release_busy();
    tray_ = std::make_shared<testing::FakeTray>();
    test.arrange();
    // The fake Core is shared by all the cases, so the count is compared with the one taken just
    // before the pass.
    const auto status_calls = fake_.invocations(FakeCoreCommand::status).size();

    refresh_core_status(app_, *tray_);

    EXPECT_EQ(fake_.invocations(FakeCoreCommand::status).size(), status_calls) << test.name << ": no status command";
    EXPECT_TRUE(tray_->shown().empty()) << test.name;
  }
}

TEST_F(TrayStatusTest, ARefreshPassSkipsWhileAnotherHoldsTheRefreshLock) {
  auto base = bootstrap_of("3.0.193");
  base.status_read_supported = true;
  warmup_->publish_warmup_ready(base, CoreRuntimeSource::override, 5);
  std::scoped_lock held(tray_->refresh_lock);
  refresh_core_status(app_, *tray_);
  EXPECT_TRUE(fake_.invocations(FakeCoreCommand::status).empty());
  EXPECT_TRUE(tray_->shown().empty());
}

TEST_F(TrayStatusTest, AStatusReadOvertakenByANewBootstrapIsDropped) {
  // The status read is still running seconds after it was logged, when the new bootstrap comes.
  fake_.reply(FakeCoreCommand::status, FakeCoreReply().delay(5s));
  auto base = bootstrap_of("3.0.193");
  base.status_read_supported = true;
  warmup_->publish_warmup_ready(base, CoreRuntimeSource::override, 5);
  // The pass blocks until the status command answers, so it needs a thread of its own while the
  // test publishes the newer bootstrap.
  std::thread pass([this] { refresh_core_status(app_, *tray_); });
  ASSERT_TRUE([&] {
    // Polls for up to 2000 x 10 ms = 20 s until the command is logged. Publishing before that
    // could let the pass start from the new bootstrap, and then nothing would have been overtaken.
    for (int i = 0; i < 2000 && fake_.invocations(FakeCoreCommand::status).empty(); ++i) std::this_thread::sleep_for(10ms);
    return !fake_.invocations(FakeCoreCommand::status).empty();
  }());
  warmup_->publish_warmup_ready(bootstrap_of("3.0.194"), CoreRuntimeSource::managed, 5);
  pass.join();
  // Empty means that the pass shows neither its own late answer nor the 3.0.194 bootstrap that
  // overtook it.
  EXPECT_TRUE(tray_->shown().empty()) << "the older read is not shown";
}

}  // namespace
}  // namespace tavren
