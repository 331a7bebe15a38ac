// desktop_open_dashboard: how its blocking work obtains a session (from the fake Core, with a
// shared warmup the test drives), and what the task records, stores, opens and answers for each
// result of that work.
#include "commands/dashboard_browser_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/navigation.h"
#include "app/startup_warmup.h"
#include "commands/ipc_dispatcher.h"
#include "commands/snapshot_cache.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/private_page_reader.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/app/shell_fakes.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AnswerLog;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ManualRuntime;
using testing::RecordingOpener;

// The log check in ACurrentSessionOpensInTheBrowserAndItsSnapshotIsKept searches for this token's
// last part as a literal of its own. Change both together, or that check passes without looking
// for the real token.
constexpr const char* session_token = "tvds.s1.Zk3qv9Lr2mX8bTn4Wc7yPa";

CoreBootstrap bootstrap_of(std::optional<std::string> session_url) {
  CoreBootstrap bootstrap;
  bootstrap.schema = "tavren-desktop-bootstrap.v1";
  bootstrap.core_version = "3.0.193";
  bootstrap.dashboard.session_url = std::move(session_url);
  return bootstrap;
}

// Keeps the events in the order in which they were logged, so a test can take index 0 as the start
// and index 1 as the result. A log that does not exist gives an empty list, because the first
// getline fails, while a line that is not valid JSON throws and fails the test.
std::vector<nlohmann::json> browser_events(const testing::FakeApplication& app) {
  std::vector<nlohmann::json> events;
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::json::parse(line);
    if (event["event"] == "browser_dashboard") events.push_back(std::move(event));
  }
  return events;
}

// Returns the whole log, other events included, so a search for the token covers more than
// browser_events keeps. A missing log reads as an empty string in which nothing is found, so
// assert first that events were written.
std::string log_text(const testing::FakeApplication& app) {
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The blocking work against the fake Core as the Core override.
class DashboardSessionTest : public ::testing::Test {
 protected:
  // Zero shows that a session came from the warmup alone, one that Core was asked a single time.
  std::size_t bootstraps() const { return fake_.invocations(FakeCoreCommand::bootstrap).size(); }

  testing::FakeApplication app_;
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  // The order of the next three members matters: the fake is built from the directory's path and
  // the environment from the fake. Destruction runs the other way round, so the directory outlives
  // both.
  testing::TempDir core_dir_;
  FakeCore fake_{core_dir_.path()};
  testing::ScopedFakeCoreEnvironment environment_{fake_};
};

TEST_F(DashboardSessionTest, AFinishingWarmupIsAwaitedAndReusedWithoutACoreOfItsOwn) {
  ASSERT_TRUE(warmup_->mark_warmup_running());
  std::thread warmup([this] {
    // The pause lets the main thread reach its wait before the outcome is published. Were it
    // published first, the call would find a finished warmup and renew it, as
    // AFinishedWarmupIsRenewedAndTheRenewalPublished shows, and the count of bootstraps would be
    // 1.
    std::this_thread::sleep_for(300ms);
    warmup_->publish_warmup_ready(bootstrap_of(testing::dashboard_session_url(41000, session_token)),
                                  CoreRuntimeSource::managed, 300);
  });
  const auto session = resolve_dashboard_session(app_, warmup_);
  // Joined before the first ASSERT, because a failed one returns at once and destroying a thread
  // that is still joinable ends the process.
  warmup.join();
  ASSERT_TRUE(session) << session.error().code;
  EXPECT_EQ(session->selection, "active shared Core warmup");
  EXPECT_EQ(session->generation, warmup_->generation());
  EXPECT_EQ(session->source, CoreRuntimeSource::managed);
  EXPECT_EQ(bootstraps(), 0u);
}

TEST_F(DashboardSessionTest, AWarmupThatDoesNotFinishInTimeIsACoreTimeout) {
  ASSERT_TRUE(warmup_->mark_warmup_running());
  // Nothing publishes an outcome here, so the call uses up its whole wait of one second.
  const auto session = resolve_dashboard_session(app_, warmup_, {.warmup_wait_seconds = 1});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            (DashboardSessionFailure{"core_timeout",
                                     "Core is still starting. Try opening the dashboard again after startup "
                                     "finishes."}));
  EXPECT_EQ(bootstraps(), 0u);
}

TEST_F(DashboardSessionTest, AFinishedWarmupIsRenewedAndTheRenewalPublished) {
  warmup_->publish_warmup_ready(bootstrap_of(testing::dashboard_session_url(41000, "tvds.old.session")),
                                CoreRuntimeSource::managed, 10);
  const auto before = warmup_->generation();
  // The fake answers with another port and token than the published bootstrap (42424 against
  // 41000), so the address tells the renewed session from the old one.
  fake_.dashboard(42424, std::string(session_token));
  const auto session = resolve_dashboard_session(app_, warmup_);
  ASSERT_TRUE(session) << session.error().code;
  EXPECT_EQ(bootstraps(), 1u);
  EXPECT_EQ(session->selection, "renewed Core session");
  EXPECT_EQ(session->source, CoreRuntimeSource::override);
  EXPECT_EQ(session->generation, before + 1);
  EXPECT_EQ(warmup_->generation(), before + 1);
  EXPECT_EQ(session->bootstrap.dashboard.session_url, testing::dashboard_session_url(42424, session_token));
  EXPECT_EQ(warmup_->peek_warmup_bootstrap(), session->bootstrap) << "later snapshots reuse the renewed session";
}

TEST_F(DashboardSessionTest, AFailedRenewalGetsOneRecoveryWhichTheOverrideRefuses) {
  // No warmup has run in this test, so the call goes straight to asking Core, which exits with 3.
  // The one bootstrap counted below is that attempt; the recovery is turned down before it starts
  // Core again.
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().exit_code(3));
  const auto session = resolve_dashboard_session(app_, warmup_);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, "repair_external_override");
  EXPECT_EQ(session.error().message,
            std::string(runtime_repair_error_message(RuntimeRepairErrorKind::external_override)));
  EXPECT_EQ(bootstraps(), 1u) << "the recovery runs no Core of the user's choosing";
}

TEST_F(DashboardSessionTest, AnOutcomePublishedDuringTheRenewalMakesItsSessionStale) {
  // The slow reply keeps the renewal open for 3 s, during which the other thread, looking every 10
  // ms, sees that Core has started and publishes its own outcome. With a quick reply the renewal
  // could finish first and its session would be current.
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(3s));
  std::thread other([this] {
    while (bootstraps() == 0) std::this_thread::sleep_for(10ms);  // the renewal's Core has started
    warmup_->publish_warmup_ready(bootstrap_of(std::nullopt), CoreRuntimeSource::bundled, 1);
  });
  const auto session = resolve_dashboard_session(app_, warmup_);
  other.join();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), (DashboardSessionFailure{"core_session_changed",
                                                      "The Core session changed during browser recovery. Try opening "
                                                      "the dashboard again."}));
  EXPECT_EQ(warmup_->peek_warmup_bootstrap(), bootstrap_of(std::nullopt)) << "the newer outcome stays";
}

// Runs the task with its blocking work replaced by a function of the test's choice, so each result
// can be given directly and no Core is needed.
class OpenDashboardTaskTest : public testing::ResponderMisuseGuard {
 protected:
  OpenDashboardTaskTest() {
    app_.controllers().manage(std::make_shared<NavigationController>(opener_));
    warmup_->publish_warmup_ready(bootstrap_of(std::nullopt), CoreRuntimeSource::managed, 0);
  }

  // The task's work waits on the manual runtime until drain carries it out, so the answer is there
  // once drain returns. Failures too are expected as resolved answers, with ok false, which is why
  // resolved is checked for each result.
  nlohmann::json run(DashboardSessionWork work) {
    AnswerLog log;
    desktop_open_dashboard_task(app_, log.responder(), runtime_.runtime, {cache_, updates_, warmup_}, std::move(work));
    runtime_.drain();
    EXPECT_EQ(log.answers().size(), 1u);
    EXPECT_TRUE(log.answers().at(0).resolved);
    return nlohmann::json::parse(log.answers().at(0).json);
  }
  DashboardSessionWork giving(DashboardSessionResult result) {
    return [result](ApplicationHandle&, const std::shared_ptr<CoreWarmup>&) { return result; };
  }
  // A session of the current generation; without an address when `session_url` is empty.
  ScopedCoreSession current_session(const std::string& session_url) {
    CoreBootstrap bootstrap = bootstrap_of(std::nullopt);
    if (!session_url.empty()) bootstrap.dashboard.session_url = session_url;
    // The generation is read at this moment. An outcome published between this call and the task
    // would make the session stale, so build it just before run.
    return {std::move(bootstrap), "renewed Core session", warmup_->generation(), CoreRuntimeSource::managed};
  }

  testing::FakeApplication app_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  ManualRuntime runtime_;
  std::shared_ptr<SnapshotCache> cache_ = std::make_shared<SnapshotCache>();
  std::shared_ptr<CoreUpdateController> updates_ = std::make_shared<CoreUpdateController>();
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  testing::ScopedRuntimeDirectory runtime_directory_;
};

TEST_F(OpenDashboardTaskTest, ACurrentSessionOpensInTheBrowserAndItsSnapshotIsKept) {
  // Written as the Core may write it; the browser gets the normalised form.
  const std::string given = "HTTP://127.1:41234/?desktop_embed=1#tavren-token=" + std::string(session_token);
  const auto reply = run(giving(current_session(given)));
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":true,"message":"Opened Orvel Tavren in your browser."})"));
  ASSERT_EQ(opener_->commands().size(), 1u);
  // The given address has an upper-case scheme and 127.1, the short form of 127.0.0.1. What
  // reaches the opener equals the address built for port 41234, so the task passes on the parsed
  // form and not the text it got.
  EXPECT_EQ(testing::address_behind_command(opener_->commands()[0]), testing::dashboard_session_url(41234, session_token));
  ASSERT_TRUE(cache_->read());
  EXPECT_EQ(cache_->read()->core_version, "3.0.193");

  const auto events = browser_events(app_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["outcome"], "resolving");
  EXPECT_EQ(events[0]["phase"], "browser_session");
  EXPECT_EQ(events[0]["runtimeSelection"], "current Core session or bounded recovery");
  EXPECT_EQ(events[0]["command"], "desktop bootstrap --json");
  // The limit belongs to obtaining the session, so it stands in the start event, which has no
  // duration yet. The success event has it the other way round: a duration and no limit, because
  // its phase is the hand-off.
  EXPECT_EQ(events[0]["timeoutMs"], 60000);
  EXPECT_EQ(events[0]["detail"],
            "Desktop is obtaining a current scoped session from Core before opening the system browser.");
  EXPECT_FALSE(events[0].contains("durationMs"));
  EXPECT_EQ(events[1]["outcome"], "succeeded");
  EXPECT_EQ(events[1]["phase"], "browser_handoff");
  EXPECT_EQ(events[1]["coreVersion"], "3.0.193");
  EXPECT_EQ(events[1]["runtimeKind"], "managed");
  EXPECT_EQ(events[1]["runtimeSelection"], "renewed Core session");
  // The log has a placeholder where the command line has the address, since the address carries
  // the session token.
  EXPECT_EQ(events[1]["command"], "xdg-open <validated-loopback-url>");
  EXPECT_TRUE(events[1].contains("durationMs"));
  EXPECT_FALSE(events[1].contains("timeoutMs"));
  EXPECT_FALSE(events[1].contains("code"));
  EXPECT_EQ(events[1]["detail"],
            "The validated authenticated loopback dashboard was accepted by the operating system browser handoff.");
  EXPECT_EQ(log_text(app_).find("Zk3qv9Lr2mX8bTn4Wc7yPa"), std::string::npos) << "no session token in the log";
}

TEST_F(OpenDashboardTaskTest, EachOtherResultHasItsReplyAndEvent) {
  struct Case {
    const char* name;
    // A factory rather than the work itself: it is called inside the loop, so current_session
    // reads the generation when its case runs.
    std::function<DashboardSessionWork()> work;
    std::function<void()> before;  // the opener's answer, say
    std::string message;
    std::optional<std::string> code;  // of the last event; none: only the start is recorded
    std::string phase;
    // The values show the order of steps: an overtaken session or a missing address ends the task
    // before the snapshot is stored, whereas a wrong address or a browser that does not start is
    // found only afterwards.
    bool stored;  // the snapshot was kept
  };
  const std::string session = testing::dashboard_session_url(41234, session_token);
  const Case cases[] = {
      {"the work failed",
       [&] {
         // The failure's code goes into the event, but its own message, here "gone", does not
         // reach the user, who gets one general sentence.
         return giving(std::unexpected(DashboardSessionFailure{"repair_bundled_missing", "gone"}));
       },
       nullptr,
       "The local Core could not create an authenticated dashboard session. Show the diagnostic log for the exact "
       "runtime and command details.",
       "repair_bundled_missing", "browser_session", false},
      {"the work ended without a result",
       [] {
         return [](ApplicationHandle&, const std::shared_ptr<CoreWarmup>&) -> DashboardSessionResult {
           throw std::runtime_error("stopped");
         };
       },
       nullptr, "The local dashboard recovery task did not complete.", "browser_bootstrap_task_failed",
       "browser_session", false},
      {"a session overtaken after the work",
       [&] {
         auto stale = current_session(session);
         // One generation behind the warmup, as if a newer outcome had been published after the
         // work returned. With the warmup at 5 the session says 4 and is refused.
         --stale.generation;
         return giving(stale);
       },
       nullptr, "The Core session changed during browser recovery. Try opening the dashboard again.", std::nullopt, "",
       false},
      {"no session address", [&] { return giving(current_session("")); }, nullptr,
       "Orvel Tavren Core did not provide an authenticated dashboard session. Show the diagnostic log for details.",
       "browser_dashboard_session_missing", "browser_session", false},
      {"an address that is not the loopback dashboard",
       [&] {
         return giving(
             current_session("http://192.0.2.1:41234/?desktop_embed=1#tavren-token=" + std::string(session_token)));
       },
       nullptr, "The dashboard handoff is not an authenticated local loopback URL.", "browser_open_failed",
       "browser_handoff", true},
      {"the browser cannot start", [&] { return giving(current_session(session)); },
       [this] { opener_->answer(std::unexpected(platform::OpenerFailure::could_not_start)); },
       "The operating system could not start the default browser.", "browser_open_failed", "browser_handoff", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case counts its events from an empty log; those of the case before would otherwise be
    // counted too.
    std::filesystem::remove_all(app_.app_data_dir() / "logs");
    cache_ = std::make_shared<SnapshotCache>();
    // Puts back the opener's success answer before a case sets its own, so that a failure arranged
    // for one case does not reach the next.
    opener_->answer({});
    if (test.before) test.before();
    const auto reply = run(test.work());
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false}, {"message", test.message}}));
    EXPECT_EQ(cache_->read().has_value(), test.stored);

    const auto events = browser_events(app_);
    ASSERT_EQ(events.size(), test.code ? 2u : 1u);
    if (!test.code) continue;
    EXPECT_EQ(events[1]["outcome"], "failed");
    EXPECT_EQ(events[1]["code"], *test.code);
    EXPECT_EQ(events[1]["phase"], test.phase);
    EXPECT_TRUE(events[1].contains("durationMs"));
    // A failure while obtaining the session repeats the limit, one in the hand-off does not.
    EXPECT_EQ(events[1].contains("timeoutMs"), test.phase == "browser_session");
  }
}

// The whole command through the dispatcher: the page's address has no effect, the renewed
// session's address is the one opened.
TEST(OpenDashboardCommandTest, TheRenewedSessionIsOpenedNotThePagesAddress) {
  testing::ScopedRuntimeDirectory runtime_directory;
  testing::FakeApplication app;
  auto opener = std::make_shared<RecordingOpener>();
  auto warmup = std::make_shared<CoreWarmup>();
  // The warmup holds the same old address that the page sends, on port 41000, while the fake Core
  // hands out port 42424. Opening 41000 would mean that the page's argument or the finished warmup
  // had been used without a renewal.
  warmup->publish_warmup_ready(bootstrap_of(testing::dashboard_session_url(41000, "tvds.old.one")),
                               CoreRuntimeSource::managed, 0);
  // The dispatcher is given no controllers as arguments, so what the command works with has to be
  // registered with the application: navigation, snapshot cache, update controller and warmup.
  app.controllers().manage(std::make_shared<NavigationController>(opener));
  app.controllers().manage(std::make_shared<SnapshotCache>());
  app.controllers().manage(std::make_shared<CoreUpdateController>());
  app.controllers().manage(warmup);
  testing::TempDir core_dir;
  FakeCore fake(core_dir.path());
  fake.dashboard(42424, std::string(session_token));
  testing::ScopedFakeCoreEnvironment environment(fake);
  ManualRuntime runtime;
  AnswerLog log;

  const std::string page_address = testing::dashboard_session_url(41000, "tvds.old.one");
  ASSERT_TRUE(
      handle_ipc_invoke("desktop_open_dashboard", {{"url", page_address}}, app, log.responder(), runtime.runtime));
  // The invoke above returns true for having taken the command, not for its success; the answer is
  // there after the queued work has run.
  runtime.drain();
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(log.answers()[0].json)["ok"], true) << log.answers()[0].json;
  ASSERT_EQ(opener->commands().size(), 1u);
  EXPECT_EQ(testing::address_behind_command(opener->commands()[0]), testing::dashboard_session_url(42424, session_token));
}

}  // namespace
}  // namespace tavren
