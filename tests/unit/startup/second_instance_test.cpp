/*
 * Runs the handler for a second launch against a fake application and recording services, then
 * checks what it left behind: window operations, stored tokens, started threads and one diagnostic
 * event. The state of the first warmup decides whether a claim hand-off follows, while the
 * post-switch worker is expected in each table row. Work runs on threads owned by TestThreads, so
 * the tests join them before reading the final results.
 */
#include "startup/second_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/points_claim.h"
#include "app/startup_warmup.h"
#include "unit/app/shell_fakes.h"
#include "unit/startup/startup_test_support.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::FakeShellWindow;

TEST(SecondInstanceTest, ASecondLaunchKeepsItsTokensBringsTheWindowForwardAndChecksTheCoreAgain) {
  // The warmup's state at the moment the second launch arrives. A running one is finished later in
  // the test, once the worker has been seen to wait.
  enum class Warmup { ready, running, failed };
  struct Case {
    std::string name;
    bool window;
    Warmup warmup;
    std::vector<std::string> arguments;
    std::vector<std::string> stored;  // the tokens, in the order they were stored
    // Depends on the warmup being ready when the launch arrives: the running row becomes ready
    // afterwards and still expects no hand-off.
    bool handoff;
    std::string outcome;
    // No value means that the event must not have the key at all.
    std::optional<std::string> code;
    std::string detail;
  };
  const std::string program = "/usr/bin/orvel-tavren-desktop";
  const Case cases[] = {
      {"a plain launch with a ready Core",
       true,
       Warmup::ready,
       {program},
       {},
       true,
       "focused",
       std::nullopt,
       "A second Desktop launch focused the already running window."},
      {"two deep links: both stored, in order",
       true,
       Warmup::ready,
       {program, "claim:first", "--x", "claim:second"},
       {"first", "second"},
       true,
       "focused",
       std::nullopt,
       "A second Desktop launch focused the already running window."},
      {"during the warmup: the token is kept, no hand-off",
       true,
       Warmup::running,
       {program, "claim:token"},
       {"token"},
       false,
       "focused",
       std::nullopt,
       "A second Desktop launch focused the already running window."},
      {"after a failed warmup: no hand-off",
       true,
       Warmup::failed,
       {program},
       {},
       false,
       "focused",
       std::nullopt,
       "A second Desktop launch focused the already running window."},
      {"before the main window exists",
       false,
       Warmup::ready,
       {program},
       {},
       true,
       "skipped",
       "window_missing",
       "A second Desktop launch arrived before the main window existed."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeApplication app;
    auto window = std::make_shared<FakeShellWindow>();
    // The fake exists in either case but is registered only here, so without registration its
    // operation list has to stay empty.
    if (test.window) app.controllers().manage<ShellWindow>(window);
    auto warmup = std::make_shared<CoreWarmup>();
    app.controllers().manage(warmup);
    // Each row passes through running first; ready and failed are then published before the launch
    // is handled.
    warmup->mark_warmup_running();
    if (test.warmup == Warmup::ready) warmup->publish_warmup_ready(CoreBootstrap{}, CoreRuntimeSource::managed, 0);
    if (test.warmup == Warmup::failed)
      warmup->publish_warmup_outcome(WarmupFailed{"broken", "core_invalid_json", warmup_timeout_ms, 0, std::nullopt});
    testing::ServiceLog log;
    testing::TestThreads threads;
    auto services = std::make_shared<const StartupServices>(testing::recording_services(threads, log));

    handle_second_instance(app, test.arguments, "/home/u", services);
    if (test.warmup == Warmup::running) {
      // The post-switch worker's daemon stop waits until the first warmup has brought the Core up.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The pause above gives a worker that does not wait enough time to show up in the log, so a
      // count of zero means something.
      EXPECT_EQ(log.count("post-switch worker"), 0u) << "ran while the first warmup was still running";
      // Has to come before the join: the worker waits for the warmup, and the join waits for the
      // worker.
      warmup->publish_warmup_ready(CoreBootstrap{}, CoreRuntimeSource::managed, 0);
    }
    // From here on no started thread can add to the log, so the counts below are final.
    threads.join();

    const std::vector<std::string> brought_forward = {"show", "unminimize", "focus"};
    EXPECT_EQ(window->operations, test.window ? brought_forward : std::vector<std::string>());
    std::vector<std::string> stored;
    for (const auto& entry : log.entries()) {
      // The prefix "store token " is 12 characters long, so "store token first" yields "first".
      // Log order is kept, which makes the comparison check the storing order as well.
      if (entry.starts_with("store token ")) stored.push_back(entry.substr(12));
    }
    EXPECT_EQ(stored, test.stored);
    EXPECT_EQ(log.count("post-switch worker"), 1u) << "the runtime is checked again on every second launch";
    EXPECT_EQ(log.count("claim handoff"), test.handoff ? 1u : 0u);
    // Two starts with a hand-off, the worker and the hand-off itself, and otherwise the worker
    // alone.
    EXPECT_EQ(threads.starts(), std::vector<std::string>(test.handoff ? 2 : 1, "")) << "each on a thread of its own";

    const auto events = testing::diagnostic_events(app, "desktop_second_instance");
    // Exactly one event per launch, also when there was no window to focus.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["outcome"], test.outcome);
    // The key is looked up first because reading a missing key from a const JSON object is not
    // allowed.
    EXPECT_EQ(events[0].contains("code") ? std::optional<std::string>(events[0]["code"]) : std::nullopt, test.code);
    EXPECT_EQ(events[0]["phase"], "native_setup");
    EXPECT_EQ(events[0]["detail"], test.detail);
  }
}

// With the desktop's own claim: the last valid deep link's token is the one left for the hand-off.
TEST(SecondInstanceTest, TheLastValidTokenOfTheCommandLineStaysInTheSlot) {
  FakeApplication app;
  app.controllers().manage(std::make_shared<CoreWarmup>());  // not started: no hand-off
  testing::ServiceLog log;
  testing::TestThreads threads;
  // Not const yet, so that the claim can be swapped below before the services are moved into their
  // shared const form.
  StartupServices services = testing::recording_services(threads, log);
  // Held here as well as in the services, so the slot can still be read after they have been moved
  // away.
  auto claim = std::make_shared<BrowserInstallClaim>();
  services.install_claim = claim;

  // Both full-length tokens are accepted in turn and the second replaces the first; the plain flag
  // after it leaves the slot as it is.
  handle_second_instance(app,
                         {"/usr/bin/orvel-tavren-desktop", "orvel-tavren-desktop://claim?token=first-token-0123456",
                          "orvel-tavren-desktop://claim?token=too-short",
                          "orvel-tavren-desktop://claim?token=second-token-012345", "--flag"},
                         "/", std::make_shared<const StartupServices>(std::move(services)));
  threads.join();
  EXPECT_EQ(claim->pending_token().take(), "second-token-012345");
}

}  // namespace
}  // namespace tavren
